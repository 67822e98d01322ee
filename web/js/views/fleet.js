// The fleet: every found and saved unit in one table, from the announcements alone, with a
// text filter, facets, sorting by any column, the selection that the Zigbee actions and the
// batch work act on, and the shown rows as CSV. Only the rows in view are drawn, so a
// thousand units scroll as smoothly as ten.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Badge, Button } from './common.js';
import { t } from '../i18n.js';
import { enumText, formatDateTime } from '../format.js';
import { visibleRange } from '../logbuffer.js';
import { connect, connection, scan, selection, view } from '../state.js';
import {
  COLUMNS, FACETS, clearFilters, clickRow, fleetAnchor, fleetFacetCounts, fleetFacets, fleetRows, fleetShown,
  fleetSort, fleetText, keepPlaces, selectNone, selectShown, sortBy, toCsv, toggleFacet,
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

function Cell({ row, column }) {
  switch (column) {
    case 'hostname':
      return html`<button type="button" class="link" title=${t('units.connect_to', { unit: row.hostname || row.ip })}
        disabled=${connection.value.state === 'connecting'}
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

function FleetRow({ row, index, shownKeys }) {
  const selected = selection.value.has(row.key);
  const name = row.hostname || row.model || row.ip;
  const onClick = (e) => {
    if (e.target.closest('button')) return;
    if (e.shiftKey) e.preventDefault();
    clickRow(row.key, e.shiftKey, shownKeys);
  };
  return html`<div role="row" class=${`fleet-row${selected ? ' selected' : ''}${row.stale ? ' stale' : ''}`}
      aria-selected=${selected ? 'true' : 'false'} data-key=${row.key}
      style=${{ transform: `translateY(${index * ROW_HEIGHT}px)` }} onClick=${onClick}>
    <div role="gridcell" class="cell col-select">
      <input type="checkbox" class="select" checked=${selected} tabindex="-1"
        aria-label=${t('fleet.select_unit', { unit: name })} onClick=${(e) => e.stopPropagation()}
        onChange=${(e) => clickRow(row.key, !!e.shiftKey, shownKeys)} />
    </div>
    ${COLUMNS.map((c) => html`<div role="gridcell" class=${`cell col-${c}${c === 'ip' || c === 'master_ip' ? ' mono' : ''}`}>
      <${Cell} row=${row} column=${c} /></div>`)}
  </div>`;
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
  const [view, setView] = useState({ top: 0, height: 600 });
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

  useEffect(() => {
    const el = scroller.current;
    if (!el) return undefined;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  // A click anywhere but in a facet closes the open one.
  useEffect(() => {
    const close = (e) => {
      for (const d of document.querySelectorAll('.facet[open]')) if (!d.contains(e.target)) d.open = false;
    };
    document.addEventListener('pointerdown', close);
    return () => document.removeEventListener('pointerdown', close);
  }, []);

  const range = visibleRange(view.top, view.height, ROW_HEIGHT, rows.length, OVERSCAN);
  const drawn = rows.slice(range.start, range.end);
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
    <div class="fleet-scroll" ref=${scroller} role="grid" aria-rowcount=${rows.length + 1}
        aria-multiselectable="true" aria-labelledby="fleet-title" id="fleet-table"
        onScroll=${(e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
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
      <div class="fleet-body" style=${{ height: `${rows.length * ROW_HEIGHT}px` }}>
        ${drawn.map((row, i) => html`<${FleetRow} key=${row.key} row=${row} index=${range.start + i} shownKeys=${shownKeys} />`)}
      </div>
      ${rows.length === 0
        ? html`<p class="empty pad" id="fleet-empty">${all.length ? t('fleet.none_match') : (scanning ? t('units.scanning_hint') : t('units.none_found'))}</p>`
        : null}
    </div>
    ${fleetAnchor.value ? null : html`<p class="field-hint" id="fleet-hint">${t('fleet.hint')}</p>`}
  </section>`;
}
