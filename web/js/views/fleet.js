// The fleet: every found and saved unit in one table, from the announcements alone, with a
// text filter, facets, sorting by any column, the selection that the Zigbee actions and the
// batch work act on, and the shown rows as CSV. Only the rows in view are drawn, so a
// thousand units scroll as smoothly as ten.
import { Component } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Badge, Button } from './common.js';
import { t } from '../i18n.js';
import { enumText, formatDateTime } from '../format.js';
import { visibleRange } from '../logbuffer.js';
import { connect, connection, scan, selection, unitKey, view } from '../state.js';
import {
  COLUMNS, FACETS, clearFilters, clickRow, fleetAnchor, fleetFocus, fleetFacetCounts, fleetFacets, fleetRows, fleetShown,
  fleetSort, fleetText, keepPlaces, selectNone, selectShown, sortBy, stepFocus, toCsv, toggleFacet,
} from '../fleet-state.js';
import { exportFleetCsv } from '../fleet-export.js';

// Every row is this tall, so that the rows in view follow from the scroll position alone.
export const ROW_HEIGHT = 34;
// Rows drawn beyond each edge of the view, so that a fast scroll shows no gap.
const OVERSCAN = 8;

// What a cell shows, as text (the table and the CSV alike).
export function cellText(row, column) {
  switch (column) {
    case 'mode': return row.mode ? enumText('mode', row.mode) : '';
    case 'role': return row.role ? enumText('role', row.role) : '';
    case 'network_state': return row.network_state ? enumText('netstate', row.network_state) : '';
    case 'peers': return row.peers === null ? '' : `${row.peers} / ${row.max_peers}`;
    case 'recovery': return row.recovery ? t('units.recovery') : '';
    case 'last_seen': return lastSeenText(row);
    case 'fw_version': return row.update_required ? `${row.fw_version} (${t('units.update_required')})` : row.fw_version;
    default: return String(row[column] ?? '');
  }
}

export function lastSeenText(row) {
  if (row.last_seen === null) return t('fleet.never_seen');
  const when = formatDateTime(row.last_seen);
  return row.stale ? t('fleet.not_seen_since', { time: when }) : when;
}

// The CSV of the rows as shown, one column per table column, headed in the page's language.
export function fleetCsv(rows) {
  return toCsv(COLUMNS.map((c) => t(`fleet.col.${c}`)), rows.map((r) => COLUMNS.map((c) => cellText(r, c))));
}

function facetLabel(facet, value) {
  switch (facet) {
    case 'mode': return value ? enumText('mode', value) : '—';
    case 'role': return value ? enumText('role', value) : '—';
    case 'update': case 'recovery': case 'stale': return t(value === 'yes' ? 'common.yes' : 'common.no');
    default: return value || '—';
  }
}

function Facet({ facet, counts }) {
  const ticked = fleetFacets.value[facet];
  const n = ticked?.size ?? 0;
  // One facet open at a time.
  const onToggle = (e) => {
    if (!e.currentTarget.open) return;
    for (const other of document.querySelectorAll('.facet[open]')) if (other !== e.currentTarget) other.open = false;
  };
  return html`<details class="facet" data-facet=${facet} onToggle=${onToggle}>
    <summary class=${`btn${n ? ' on' : ''}`}>${t(`fleet.facet.${facet}`)}${n ? ` (${n})` : ''}</summary>
    <div class="facet-menu" role="group" aria-label=${t(`fleet.facet.${facet}`)}>
      ${counts.map(([value, count]) => html`<label key=${value} class="facet-option">
        <input type="checkbox" checked=${!!ticked?.has(value)} data-value=${value}
          onChange=${() => toggleFacet(facet, value)} />
        <span>${facetLabel(facet, value)}</span><span class="count">${count}</span>
      </label>`)}
    </div>
  </details>`;
}

function HeaderCell({ column }) {
  const s = fleetSort.value;
  const on = s.column === column;
  return html`<div role="columnheader" class=${`cell col-${column}`}
      aria-sort=${on ? (s.descending ? 'descending' : 'ascending') : 'none'}>
    <button type="button" class="sort" data-sort=${column} title=${t(`fleet.col.${column}`)} onClick=${() => sortBy(column)}>
      ${t(`fleet.col.${column}`)}<span class="arrow" aria-hidden="true">${on ? (s.descending ? ' ▾' : ' ▴') : ''}</span>
    </button>
  </div>`;
}

function Cell({ row, column, connecting }) {
  switch (column) {
    case 'hostname':
      return html`<button type="button" class="link" title=${t('units.connect_to', { unit: row.hostname || row.ip })}
        disabled=${connecting}
        onClick=${(e) => { e.stopPropagation(); view.value = 'overview'; connect(row.ip, row.port); }}>${row.hostname || row.model || row.ip}</button>`;
    case 'fw_version':
      return html`<span class=${row.update_required ? 'warn-text' : ''}>${row.fw_version}</span>
        ${row.update_required ? html` <${Badge} kind="warn">${t('units.update_required')}<//>` : null}`;
    case 'recovery':
      return row.recovery ? html`<${Badge} kind="err">${t('units.recovery')}<//>` : '';
    case 'last_seen':
      return html`<span class=${row.stale ? 'stale-text' : ''}>${lastSeenText(row)}</span>`;
    default:
      return cellText(row, column);
  }
}

// A row reads no signal of its own: what it shows comes in its props, so a scroll or a
// selection change renders only the rows whose props changed.
function FleetRow({ row, index, selected, connected, focused, connecting, shownKeys }) {
  const name = row.hostname || row.model || row.ip;
  const onClick = (e) => {
    if (e.target.closest('button')) return;
    if (e.shiftKey) e.preventDefault();
    clickRow(row.key, e.shiftKey, shownKeys);
  };
  return html`<div role="row" class=${`fleet-row${selected ? ' selected' : ''}${connected ? ' connected' : ''}${focused ? ' focus' : ''}${row.stale ? ' stale' : ''}`}
      id=${focused ? 'fleet-focus-row' : null}
      aria-selected=${selected ? 'true' : 'false'} aria-current=${connected ? 'true' : null} data-key=${row.key}
      style=${{ top: `${index * ROW_HEIGHT}px` }} onClick=${onClick}>
    <div role="gridcell" class="cell col-select">
      <input type="checkbox" class="select" checked=${selected} tabindex="-1"
        aria-label=${t('fleet.select_unit', { unit: name })} onClick=${(e) => e.stopPropagation()}
        onChange=${(e) => clickRow(row.key, !!e.shiftKey, shownKeys)} />
    </div>
    ${COLUMNS.map((c) => html`<div role="gridcell" class=${`cell col-${c}${c === 'ip' || c === 'master_ip' ? ' mono' : ''}`}>
      <${Cell} row=${row} column=${c} connecting=${connecting} /></div>`)}
  </div>`;
}
// Renders a row again only when one of its props changed.
class MemoRow extends Component {
  shouldComponentUpdate(next) {
    for (const k in next) if (next[k] !== this.props[k]) return true;
    return false;
  }

  render(props) {
    return html`<${FleetRow} ...${props} />`;
  }
}

// The rows in view. It follows the scroller's position itself and renders again only when
// the rows in view change, so scrolling never renders the bar, the facets or the header.
// The pinned columns follow a sideways scroll through one custom property on the scroller:
// cells that stick by themselves would each be a layer of their own, re-composited on every
// scrolled frame.
function FleetBody({ rows, shownKeys, scroller }) {
  const [range, setRange] = useState({ start: 0, end: 0 });
  const height = useRef(600);
  const place = (el) => {
    const next = visibleRange(el.scrollTop, height.current, ROW_HEIGHT, rows.length, OVERSCAN);
    setRange((r) => (r.start === next.start && r.end === next.end ? r : next));
    el.style.setProperty('--fleet-x', `${el.scrollLeft}px`);
  };
  const placeRef = useRef(place);
  placeRef.current = place;

  useEffect(() => {
    const el = scroller.current;
    if (!el) return undefined;
    const onScroll = () => placeRef.current(el);
    const measure = () => { height.current = el.clientHeight; placeRef.current(el); };
    measure();
    el.addEventListener('scroll', onScroll, { passive: true });
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => { el.removeEventListener('scroll', onScroll); ro?.disconnect(); };
  }, []);
  // The rows themselves changed (a refresh, a filter): the range follows their count.
  useEffect(() => { if (scroller.current) placeRef.current(scroller.current); }, [rows]);

  const sel = selection.value;
  const c = connection.value;
  const connectedKey = c.state === 'connected' ? unitKey({ ip: c.host, port: c.port }) : null;
  const connecting = c.state === 'connecting';
  const focusKey = fleetFocus.value;
  const end = Math.min(range.end, rows.length);
  const drawn = rows.slice(Math.min(range.start, end), end);
  return html`<div class="fleet-body" style=${{ height: `${rows.length * ROW_HEIGHT}px` }}>
    ${drawn.map((row, i) => html`<${MemoRow} key=${row.key} row=${row} index=${range.start + i}
      selected=${sel.has(row.key)} connected=${row.key === connectedKey} focused=${row.key === focusKey} connecting=${connecting} shownKeys=${shownKeys} />`)}
  </div>`;
}

// Up and Down move the focus row and keep it in view, Space ticks it (with Shift, the range
// from the anchor), Enter connects to it. Keys on the row's own controls are theirs.
function onTableKey(e, rows, shownKeys) {
  const el = e.currentTarget;
  if (e.target !== el) return;
  const steps = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10, Home: -Infinity, End: Infinity };
  if (e.key in steps) {
    e.preventDefault();
    const step = steps[e.key];
    const key = Number.isFinite(step) ? stepFocus(shownKeys, fleetFocus.value, step)
      : shownKeys[step > 0 ? shownKeys.length - 1 : 0] ?? null;
    fleetFocus.value = key;
    const at = shownKeys.indexOf(key);
    if (at < 0) return;
    // The header covers the first row's height at the top of the view.
    if (at * ROW_HEIGHT < el.scrollTop) el.scrollTop = at * ROW_HEIGHT;
    else if ((at + 2) * ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = (at + 2) * ROW_HEIGHT - el.clientHeight;
    return;
  }
  const key = fleetFocus.value;
  if (key === null || !shownKeys.includes(key)) return;
  if (e.key === ' ') {
    e.preventDefault();
    clickRow(key, e.shiftKey, shownKeys);
  } else if (e.key === 'Enter' && connection.value.state !== 'connecting') {
    e.preventDefault();
    const row = rows.find((r) => r.key === key);
    view.value = 'overview';
    connect(row.ip, row.port);
  }
}

async function exportShown(rows) {
  await exportFleetCsv(fleetCsv(rows));
}

export function Fleet() {
  const all = fleetRows.value;
  const arranged = fleetShown.value;
  const scroller = useRef(null);
  const pointerIn = useRef(false);
  const placed = useRef({ arranged: null, tick: -1, rows: [], keys: [], settings: null });
  const [tick, setTick] = useState(0);

  // While the pointer is over the rows, a refresh keeps each row where it is; the user's own
  // sort and filter changes, and leaving the table, arrange them anew. A scroll only moves
  // the window over the rows: they are arranged again only when they or the order changed.
  const last = placed.current;
  if (last.arranged !== arranged || last.tick !== tick) {
    const settings = [fleetSort.value, fleetText.value, fleetFacets.value];
    const same = last.settings && settings.every((x, i) => x === last.settings[i]);
    const rows = pointerIn.current && same ? keepPlaces(last.keys, arranged) : arranged;
    placed.current = { arranged, tick, rows, keys: rows.map((r) => r.key), settings };
  }
  const { rows, keys: shownKeys } = placed.current;

  // A click anywhere but in a facet closes the open one.
  useEffect(() => {
    const close = (e) => {
      for (const d of document.querySelectorAll('.facet[open]')) if (!d.contains(e.target)) d.open = false;
    };
    document.addEventListener('pointerdown', close);
    return () => document.removeEventListener('pointerdown', close);
  }, []);

  const counts = fleetFacetCounts.value;
  const filtered = fleetText.value !== '' || Object.values(fleetFacets.value).some((v) => v?.size);
  const selectedCount = selection.value.size;
  const scanning = scan.value.running;

  return html`<section class="fleet" aria-labelledby="fleet-title">
    <h3 id="fleet-title" class="visually-hidden">${t('fleet.title')}</h3>
    <div class="fleet-bar">
      <input id="fleet-filter" type="search" class="fleet-filter" value=${fleetText.value}
        placeholder=${t('fleet.filter_placeholder')} aria-label=${t('fleet.filter')} spellcheck="false"
        onInput=${(e) => (fleetText.value = e.currentTarget.value)} />
      <div class="fleet-actions">
        <${Button} id="fleet-select-shown" onClick=${() => selectShown(rows)} disabled=${!rows.length}>${t('fleet.select_shown')}<//>
        <${Button} id="fleet-select-none" onClick=${selectNone} disabled=${!selectedCount}>${t('fleet.select_none')}<//>
        <${Button} id="fleet-export" onClick=${() => exportShown(rows)} disabled=${!rows.length}>${t('fleet.export_csv')}<//>
      </div>
    </div>
    <div class="fleet-bar">
      <div class="facets">
        ${FACETS.map((f) => html`<${Facet} key=${f} facet=${f} counts=${counts[f]} />`)}
        ${filtered ? html`<button type="button" class="btn facet-clear" id="fleet-clear" onClick=${clearFilters}>${t('fleet.clear_filters')}</button>` : null}
      </div>
      <span class="fleet-count" id="fleet-count" aria-live="polite">${`${t('fleet.shown', { shown: rows.length, total: all.length })} · ${t('fleet.selected', { count: selectedCount })}`}</span>
    </div>
    <div class="fleet-scroll" ref=${scroller} role="grid" aria-rowcount=${rows.length + 1} tabindex="0"
        aria-activedescendant=${fleetFocus.value !== null && shownKeys.includes(fleetFocus.value) ? 'fleet-focus-row' : null}
        onKeyDown=${(e) => onTableKey(e, rows, shownKeys)}
        aria-multiselectable="true" aria-labelledby="fleet-title" id="fleet-table"
        onMouseEnter=${() => { pointerIn.current = true; }}
        onMouseLeave=${() => { pointerIn.current = false; setTick((n) => n + 1); }}>
      <div role="row" class="fleet-head">
        <div role="columnheader" class="cell col-select">
          <input type="checkbox" class="select" id="fleet-select-all"
            checked=${rows.length > 0 && selectedCount >= rows.length && rows.every((r) => selection.value.has(r.key))}
            aria-label=${t('fleet.select_shown')}
            onChange=${(e) => (e.currentTarget.checked ? selectShown(rows) : selectNone())} />
        </div>
        ${COLUMNS.map((c) => html`<${HeaderCell} key=${c} column=${c} />`)}
      </div>
      <${FleetBody} rows=${rows} shownKeys=${shownKeys} scroller=${scroller} />
      ${rows.length === 0
        ? html`<p class="empty pad" id="fleet-empty">${all.length ? t('fleet.none_match') : (scanning ? t('units.scanning_hint') : t('units.none_found'))}</p>`
        : null}
    </div>
    ${fleetAnchor.value ? null : html`<p class="field-hint" id="fleet-hint">${t('fleet.hint')}</p>`}
  </section>`;
}
