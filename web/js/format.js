// Display forms of the values units report, in the current language through Intl.
import { formatNumber, intlLocale, language, t } from './i18n.js';

export function formatBytes(n, lang = language.value) {
  if (n === null || n === undefined) return '—';
  const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte'];
  let value = n;
  let i = 0;
  while (Math.abs(value) >= 1024 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return formatNumber(value, lang, {
    style: 'unit',
    unit: units[i],
    unitDisplay: 'short',
    maximumFractionDigits: i === 0 ? 0 : 1,
  });
}

// A percentage given as 0..100.
export function formatPercent(p, lang = language.value) {
  if (p === null || p === undefined || Number.isNaN(p)) return '—';
  return formatNumber(p / 100, lang, { style: 'percent', maximumFractionDigits: 1 });
}

export function formatTemperature(c, lang = language.value) {
  return formatNumber(c, lang, { style: 'unit', unit: 'celsius', maximumFractionDigits: 1 });
}

// Seconds as the two largest units, for example "3 d 4 h" or "5 min 12 s".
export function formatDuration(sec, lang = language.value) {
  if (sec === null || sec === undefined) return '—';
  const s = Math.max(0, Math.floor(sec));
  const parts = [
    ['day', Math.floor(s / 86400)],
    ['hour', Math.floor((s % 86400) / 3600)],
    ['minute', Math.floor((s % 3600) / 60)],
    ['second', s % 60],
  ];
  const first = parts.findIndex(([, v]) => v > 0);
  const shown = first < 0 ? [parts[3]] : parts.slice(first, first + 2);
  return shown
    .map(([unit, v]) => formatNumber(v, lang, { style: 'unit', unit, unitDisplay: 'narrow' }))
    .join(' ');
}

// A transmit power or signal level. Intl has no decibel unit, so each language writes the
// unit in its catalogue around the number Intl formats.
export function formatDbm(n, lang = language.value) {
  if (n === null || n === undefined) return '—';
  return t('unit.dbm', { value: formatNumber(n, lang, { signDisplay: 'exceptZero' }) }, lang);
}

// A 16-bit identifier such as a PAN ID or node id, as 0x and four hexadecimal digits.
export function formatHex16(n) {
  if (n === null || n === undefined) return '—';
  return '0x' + (n >>> 0).toString(16).toUpperCase().padStart(4, '0');
}

const timeFormats = new Map();
// A log line's time of arrival, to the millisecond, 24-hour clock.
export function formatLogTime(seconds, lang = language.value) {
  if (!timeFormats.has(lang)) {
    timeFormats.set(
      lang,
      new Intl.DateTimeFormat(intlLocale(lang), {
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
        fractionalSecondDigits: 3,
        hourCycle: 'h23',
      }),
    );
  }
  return timeFormats.get(lang).format(new Date(seconds * 1000));
}

export function formatDateTime(seconds, lang = language.value) {
  return new Intl.DateTimeFormat(intlLocale(lang), { dateStyle: 'medium', timeStyle: 'short' }).format(
    new Date(seconds * 1000),
  );
}

// A date text from the update service: shown in the language's form when it is an ISO
// date, else as given.
export function formatCatalogDate(text, lang = language.value) {
  if (!text) return '—';
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (!m) return text;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  if (Number.isNaN(d.getTime())) return text;
  return new Intl.DateTimeFormat(intlLocale(lang), { dateStyle: 'medium', timeZone: 'UTC' }).format(d);
}

// Text a unit reports, with a dash for nothing.
export function orDash(v) {
  return v === null || v === undefined || v === '' ? '—' : String(v);
}

export function yesNo(b) {
  return b ? t('common.yes') : t('common.no');
}

// The numbered code of an error text "[Error 316] ...", or null.
export function errorCode(text) {
  const m = /^\[Error (\d{3})\] /.exec(text ?? '');
  return m ? Number(m[1]) : null;
}

// What a numbered error means and what to do about it, by code. The error text itself stays
// as the application gave it (support and scripts match on it); this is shown beside it.
const ERROR_HELP = {
  not_connected: [101],
  connect_failed: [102, 103],
  no_answer: [201, 203, 205],
  query_failed: [202, 204, 206],
  recovery: [207, 305, 306, 307, 308, 309],
  command_failed: [209, 213, 215, 301, 302, 310, 311, 312],
  invalid_value: [210, 211, 212, 214, 216],
  zigbee_failed: [303, 304, 316, 317],
  restarting: [313],
  page_mismatch: [314, 318, 501, 502, 504],
  none_selected: [315],
  peer_failed: [319, 320],
  no_ota_id: [401],
  online_failed: [402, 403],
  file_failed: [404, 405],
  update_running: [406],
  update_failed: [407],
  transfer_timeout: [408],
  image_rejected: [409],
  storage_error: [410],
  unit_busy: [411],
  wrong_model: [412],
  settings_file: [503, 505],
  no_interfaces: [506, 507],
  save_failed: [508, 509],
};
const HELP_BY_CODE = new Map(
  Object.entries(ERROR_HELP).flatMap(([name, codes]) => codes.map((code) => [code, `errhelp.${name}`])),
);

// The explanation of an error text's code in the page's language, or null for a text
// without a code the page knows.
export function errorHelp(text, lang = language.value) {
  const key = HELP_BY_CODE.get(errorCode(text));
  return key ? t(key, {}, lang) : null;
}

// The translated name of a value the unit reports by name (bridge mode, role, addressing,
// network state); a name the page does not know is shown as the unit gave it.
export function enumText(prefix, name, lang = language.value) {
  if (name === null || name === undefined || name === '') return '—';
  const key = `${prefix}.${name}`;
  const text = t(key, {}, lang);
  return text === key ? String(name) : text;
}

// The same, as a parameter of a message that is worded when it is shown.
export function enumName(prefix, name) {
  return (lang) => enumText(prefix, name, lang);
}

// The application names boot reasons with display texts, not identifiers.
const BOOT_REASON_KEYS = {
  UNKNOWN: 'boot.unknown',
  POWERON: 'boot.power_on',
  EXTERNAL_PIN: 'boot.external_pin',
  BROWNOUT: 'boot.brownout',
  WATCHDOG: 'boot.watchdog',
  SOFTWARE: 'boot.software',
  CRASH_ASSERT: 'boot.crash',
  FAULT: 'boot.fault',
  FATAL: 'boot.fatal',
  FLASH: 'boot.flash',
  BOOTLOADER: 'boot.bootloader',
  'BOOTLOADER (OTA Success)': 'boot.ota_installed',
  FIB_BOOTLOADER: 'boot.fib_bootloader',
  RECOVERY_FALLBACK: 'boot.recovery_fallback',
};

// A boot reason in the page's language; an unknown one (UNKNOWN(0x2A)) as the unit gave it.
export function bootReasonText(name, lang = language.value) {
  if (name === null || name === undefined || name === '') return '—';
  const key = Object.hasOwn(BOOT_REASON_KEYS, name) ? BOOT_REASON_KEYS[name] : null;
  return key ? t(key, {}, lang) : String(name);
}

// A firmware update's state (PREPARING, FLASHING, ...) in the page's language.
export function firmwareStateText(state, lang = language.value) {
  if (state === null || state === undefined || state === '') return '—';
  const key = `firmware.state_${state}`;
  const text = t(key, {}, lang);
  return text === key ? String(state) : text;
}

// A plot's time axis: hours and minutes on a 24-hour clock.
export function formatClock(seconds, lang = language.value) {
  return new Intl.DateTimeFormat(intlLocale(lang), { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(
    new Date(seconds * 1000),
  );
}
