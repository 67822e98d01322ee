// Field checks made before a value is sent, with the rules the application applies itself,
// so the user hears of a bad value at the field instead of as an error after the round trip.
// Each check returns null when the value is fine, else the i18n key of the problem.

// IPv4 address text with the classic inet_aton rules the application uses: 1 to 4 parts
// separated by '.', each decimal, octal (leading 0) or hexadecimal (leading 0x); the last
// part fills the remaining bytes. Returns the 4 bytes, or null when it is no address.
export function parseIPv4(text) {
  if (typeof text !== 'string') return null;
  const parts = [];
  let pos = 0;
  const TOO_LARGE = 2 ** 32;
  for (;;) {
    if (pos >= text.length || text[pos] < '0' || text[pos] > '9') return null;
    let base = 10;
    if (text[pos] === '0') {
      pos++;
      if (text[pos] === 'x' || text[pos] === 'X') {
        base = 16;
        pos++;
      } else {
        base = 8;
      }
    }
    let value = 0;
    while (pos < text.length) {
      const d = digitValue(text[pos], base);
      if (d < 0) break;
      value = Math.min(value * base + d, TOO_LARGE);
      pos++;
    }
    if (base === 8 && (text[pos] === '8' || text[pos] === '9')) return null;
    parts.push(value);
    if (text[pos] === '.') {
      if (parts.length === 4) return null;
      pos++;
      continue;
    }
    break;
  }
  if (pos !== text.length) return null;
  for (let i = 0; i + 1 < parts.length; i++) if (parts[i] > 0xff) return null;
  const lastBytes = 4 - (parts.length - 1);
  if (parts[parts.length - 1] > 2 ** (8 * lastBytes) - 1) return null;
  let address = 0;
  for (let i = 0; i + 1 < parts.length; i++) address += parts[i] * 2 ** (8 * (3 - i));
  address += parts[parts.length - 1];
  return [address >>> 24, (address >>> 16) & 0xff, (address >>> 8) & 0xff, address & 0xff];
}

function digitValue(c, base) {
  if (c >= '0' && c <= '9') {
    const d = c.charCodeAt(0) - 48;
    return d < base ? d : -1;
  }
  if (base === 16) {
    const lc = c.toLowerCase();
    if (lc >= 'a' && lc <= 'f') return lc.charCodeAt(0) - 87;
  }
  return -1;
}

// The white space the application trims: the C locale's isspace set.
const BLANKS = ' \t\n\v\f\r';

export function trimBlanks(text) {
  let first = 0;
  let last = text.length;
  while (first < last && BLANKS.includes(text[first])) first++;
  while (last > first && BLANKS.includes(text[last - 1])) last--;
  return text.slice(first, last);
}

export const MAX_HOSTNAME_CHARS = 31;

// Counted in characters (code points), after trimming; an empty name is allowed.
export function checkHostname(text) {
  return [...trimBlanks(text)].length > MAX_HOSTNAME_CHARS ? 'validation.hostname_too_long' : null;
}

export const TX_POWER_MIN = -30;
export const TX_POWER_MAX = 30;

export function checkTxPower(text) {
  const s = String(text).trim();
  if (!/^[+-]?\d+$/.test(s)) return 'validation.tx_power_integer';
  const n = Number(s);
  return n < TX_POWER_MIN || n > TX_POWER_MAX ? 'validation.tx_power_range' : null;
}

// An address field that may be left empty (sent as absent).
export function checkOptionalAddress(text) {
  return text === '' || parseIPv4(text) ? null : 'validation.ipv4';
}

export function checkRequiredAddress(text) {
  if (text === '') return 'validation.required';
  return parseIPv4(text) ? null : 'validation.ipv4';
}

// IP settings form { mode: 'DHCP'|'STATIC', ip, netmask, gateway, dns }: a map of field name
// to problem, empty when the form can be sent.
export function checkNetworkForm(form) {
  const problems = {};
  for (const field of ['ip', 'netmask', 'gateway', 'dns']) {
    const p = checkOptionalAddress(form[field] ?? '');
    if (p) problems[field] = p;
  }
  if (form.mode === 'STATIC' && !form.ip) problems.ip = 'validation.static_needs_ip';
  return problems;
}

// Bridge mode form { mode: 0 MASTER | 1 REMOTE, target_ip, auto_discover }.
export function checkBridgeModeForm(form) {
  const problems = {};
  if (form.auto_discover && form.mode !== 1) problems.auto_discover = 'validation.auto_discover_remote';
  if (form.mode === 1 && !form.auto_discover) {
    const p = checkRequiredAddress(form.target_ip ?? '');
    if (p) problems.target_ip = p;
  } else if (form.target_ip) {
    const p = checkOptionalAddress(form.target_ip);
    if (p) problems.target_ip = p;
  }
  return problems;
}

export function checkPort(text) {
  const s = String(text).trim();
  if (!/^\d+$/.test(s)) return 'validation.port';
  const n = Number(s);
  return n >= 1 && n <= 65535 ? null : 'validation.port';
}

// A unit address typed by hand: an IPv4 address, or a host name made of letters, digits,
// hyphens and dots. Text that looks like dotted numbers must be an address.
export function checkHost(text) {
  const s = text.trim();
  if (s === '') return 'validation.required';
  if (/^[0-9.xX]+$/.test(s) && /^\d/.test(s)) return parseIPv4(s) ? null : 'validation.ipv4';
  return /^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*\.?$/.test(s)
    ? null
    : 'validation.host';
}

// A target of a Zigbee action as the application accepts it.
export function isValidTarget(t) {
  return (
    t !== null &&
    typeof t === 'object' &&
    typeof t.ip === 'string' &&
    t.ip !== '' &&
    Number.isInteger(t.port) &&
    t.port >= 1 &&
    t.port <= 65535
  );
}
