// The fleet table's own state and rules: one row per found or saved unit built from the
// announcements (and what a unit last reported over a connection), its sort, text filter and
// facets, the shift-click range anchor, the units not seen lately, and the CSV of the rows
// shown. Selection itself is the page's one selection model (the units' `selection`).
import { computed, effect, signal } from '@preact/signals';
import { parseIPv4 } from './validate.js';
import { unitKey } from './state/units.js';

// The columns, in table order; `key` is the row field each sorts by.
export const COLUMNS = [
  'hostname', 'ip', 'model', 'fw_version', 'mode', 'master_ip', 'role', 'network_state', 'peers',
  'recovery', 'last_seen',
];

// Facets narrow the rows to the values ticked in each; an empty facet lets every row through.
export const FACETS = ['model', 'fw_version', 'mode', 'role', 'update', 'recovery', 'stale'];

const addressOrder = (ip) => parseIPv4(ip ?? '')?.reduce((n, b) => n * 256 + b, 0) ?? Infinity;

// One table row from a found unit, its saved entry and what it last reported of itself.
function makeRow(key, found, entry, report, staleBefore) {
  const f = found ?? {};
  const r = report ?? {};
  const lastSeen = typeof f.last_seen === 'number' ? f.last_seen : null;
  const recovery = r.is_recovery ?? !!f.is_recovery;
  return {
    key,
    ip: f.ip ?? entry?.ip ?? '',
    port: f.config_port ?? entry?.port ?? 6601,
    hostname: r.hostname ?? f.hostname ?? entry?.hostname ?? '',
    model: r.model ?? f.model ?? entry?.model ?? '',
    fw_version: r.fw_version ?? f.fw_version ?? entry?.fw_version ?? '',
    update_required: r.update_required ?? !!f.update_required,
    mode: r.mode ?? f.bridge_mode_name ?? '',
    master_ip: r.master_ip ?? '',
    role: recovery ? '' : (r.role ?? f.role_name ?? ''),
    network_state: r.network_state ?? '',
    peers: found ? f.connected_peers ?? 0 : null,
    max_peers: found ? f.max_peers ?? 0 : null,
    recovery,
    last_seen: lastSeen,
    last_connected: typeof entry?.last_connected === 'number' ? entry.last_connected : null,
    saved: !!entry,
    // Not heard in the last finished scan (or never, for a saved unit not found since).
    stale: lastSeen === null || (staleBefore !== null && lastSeen * 1000 < staleBefore),
  };
}

// Every found and saved unit once, keyed like the selection.
export function buildRows(found, savedList, reports, staleBefore = null) {
  const foundBy = new Map();
  for (const d of found) if (d?.ip) foundBy.set(unitKey({ ip: d.ip, port: d.config_port }), d);
  const savedBy = new Map();
  for (const e of savedList) if (e?.ip) savedBy.set(unitKey(e), e);
  const keys = new Set([...foundBy.keys(), ...savedBy.keys()]);
  return [...keys].map((k) => makeRow(k, foundBy.get(k), savedBy.get(k), reports[k], staleBefore));
}

// The value a facet files a row under.
export function facetValue(row, facet) {
  switch (facet) {
    case 'update': return row.update_required ? 'yes' : 'no';
    case 'recovery': return row.recovery ? 'yes' : 'no';
    case 'stale': return row.stale ? 'yes' : 'no';
    default: return row[facet] ?? '';
  }
}

// The values each facet offers, with how many rows have each, in a stable order.
export function facetCounts(rows) {
  const out = {};
  for (const facet of FACETS) {
    const counts = new Map();
    for (const row of rows) {
      const v = facetValue(row, facet);
      counts.set(v, (counts.get(v) ?? 0) + 1);
    }
    out[facet] = [...counts].sort((a, b) => String(a[0]).localeCompare(String(b[0]), 'en', { numeric: true }));
  }
  return out;
}

// The text the filter looks in: what the row shows of itself.
function searchText(row) {
  return [row.hostname, row.ip, row.model, row.fw_version, row.mode, row.master_ip, row.role,
    row.network_state].join('\n').toLowerCase();
}

export function matches(row, text, facets) {
  for (const [facet, values] of Object.entries(facets)) {
    if (values?.size && !values.has(facetValue(row, facet))) return false;
  }
  const words = text.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const hay = searchText(row);
  return words.every((w) => hay.includes(w));
}

function sortValue(row, column) {
  switch (column) {
    case 'ip': return addressOrder(row.ip);
    case 'master_ip': return row.master_ip ? addressOrder(row.master_ip) : Infinity;
    case 'peers': return row.peers ?? -1;
    case 'recovery': return row.recovery ? 1 : 0;
    case 'last_seen': return row.last_seen ?? -Infinity;
    case 'fw_version': return row.fw_version;
    default: return String(row[column] ?? '').toLowerCase();
  }
}

const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

function compare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a === b ? 0 : a < b ? -1 : 1;
  return collator.compare(String(a), String(b));
}

// The rows that pass the filters, sorted by the column (ties by address, so the order is
// the same on every refresh).
export function arrange(rows, { column = 'ip', descending = false, text = '', facets = {} } = {}) {
  const dir = descending ? -1 : 1;
  return rows
    .filter((r) => matches(r, text, facets))
    .map((r) => ({ r, v: sortValue(r, column), a: addressOrder(r.ip) }))
    .sort((x, y) => dir * compare(x.v, y.v) || x.a - y.a || collator.compare(x.r.key, y.r.key))
    .map((x) => x.r);
}

// A refresh while the pointer is over the table keeps the rows where they are: the rows shown
// before stay in their places (with their new values), rows new to the arrangement go last.
export function keepPlaces(previousKeys, arranged) {
  const byKey = new Map(arranged.map((r) => [r.key, r]));
  const kept = previousKeys.filter((k) => byKey.has(k));
  const seen = new Set(kept);
  return [...kept.map((k) => byKey.get(k)), ...arranged.filter((r) => !seen.has(r.key))];
}

// The keys a click selects: one row, or with shift the rows from the anchor to it as shown.
export function clickSelection(current, shownKeys, anchor, key, shift) {
  const next = new Set(current);
  const from = shift && anchor !== null ? shownKeys.indexOf(anchor) : -1;
  const to = shownKeys.indexOf(key);
  if (from < 0 || to < 0) {
    if (next.has(key)) next.delete(key);
    else next.add(key);
    return next;
  }
  // A range takes the state of the anchor row: ticking a range ticks all of it.
  const on = current.has(anchor);
  const [lo, hi] = from < to ? [from, to] : [to, from];
  for (const k of shownKeys.slice(lo, hi + 1)) {
    if (on) next.add(k);
    else next.delete(k);
  }
  return next;
}

// ---- CSV ---------------------------------------------------------------------------------

// A cell that a spreadsheet would run as a formula (a hostname a unit announces can be
// anything) gets a leading apostrophe, so it is shown as the text it is.
export function csvCell(value) {
  let s = value === null || value === undefined ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// RFC 4180 text: CRLF line ends, fields quoted where needed.
export function toCsv(header, rows) {
  return [header, ...rows].map((r) => r.map(csvCell).join(',')).join('\r\n') + '\r\n';
}

// ---- the page's fleet state ---------------------------------------------------------------

// The table's state over the page's units ({ scan, discovered, saved, reported, selection }).
export function createFleetState({ scan, discovered, saved, reported, selection }) {
  const fleetSort = signal({ column: 'ip', descending: false });
  const fleetText = signal('');
  const fleetFacets = signal({});
  const fleetAnchor = signal(null);
  // The row the keyboard acts on (Up and Down move it, Space ticks it, Enter connects to it).
  const fleetFocus = signal(null);
  // When the last finished scan began (ms), the line before which a unit counts as not seen.
  const lastScanStart = signal(null);

  let scanStart = null;
  effect(() => {
    const s = scan.value;
    if (s.running) scanStart = s.startedAt;
    else if (scanStart !== null) {
      if (!s.error) lastScanStart.value = scanStart;
      scanStart = null;
    }
  });

  const fleetRows = computed(() =>
    buildRows(discovered.value, saved.value, reported.value, lastScanStart.value));

  const fleetShown = computed(() => arrange(fleetRows.value, {
    ...fleetSort.value, text: fleetText.value, facets: fleetFacets.value,
  }));

  const fleetFacetCounts = computed(() => facetCounts(fleetRows.value));

  function sortBy(column) {
    const s = fleetSort.value;
    fleetSort.value = { column, descending: s.column === column ? !s.descending : false };
  }

  function toggleFacet(facet, value) {
    const current = new Set(fleetFacets.value[facet] ?? []);
    if (current.has(value)) current.delete(value);
    else current.add(value);
    fleetFacets.value = { ...fleetFacets.value, [facet]: current };
  }

  function clearFilters() {
    fleetText.value = '';
    fleetFacets.value = {};
  }

  function clickRow(key, shift, shownKeys) {
    fleetFocus.value = key;
    selection.value = clickSelection(selection.value, shownKeys, fleetAnchor.value, key, shift);
    if (!shift || fleetAnchor.value === null) fleetAnchor.value = key;
  }

  function selectShown(rows) {
    const next = new Set(selection.value);
    for (const r of rows) next.add(r.key);
    selection.value = next;
  }

  function selectNone() {
    selection.value = new Set();
    fleetAnchor.value = null;
  }

  return {
    fleetSort, fleetText, fleetFacets, fleetAnchor, fleetFocus, lastScanStart, fleetRows, fleetShown,
    fleetFacetCounts, sortBy, toggleFacet, clearFilters, clickRow, selectShown, selectNone,
  };
}

// The key a step of `step` rows from `current` lands on, within the shown rows; from no row
// (or one no longer shown) a step down starts at the first row and a step up at the last.
export function stepFocus(shownKeys, current, step) {
  if (!shownKeys.length) return null;
  const at = shownKeys.indexOf(current);
  if (at < 0) return shownKeys[step > 0 ? 0 : shownKeys.length - 1];
  return shownKeys[Math.max(0, Math.min(shownKeys.length - 1, at + step))];
}
