// The fleet: every found and saved unit in one table, from the announcements alone, with a
// text filter, facets, sorting by any column, the selection that the Zigbee actions and the
// batch work act on, and the shown rows as CSV. The rows themselves are drawn by
// fleet-rows.js, only those in view.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Button } from './common.js';
import { t } from '../i18n.js';
import { enumText } from '../format.js';
import { COLUMNS, FACETS, keepPlaces, stepFocus, toCsv } from '../fleet-state.js';
import { useApp } from './context.js';
import { FleetBody, ROW_HEIGHT, cellText } from './fleet-rows.js';
import { exportFleetCsv } from '../fleet-export.js';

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
  const { fleetFacets, toggleFacet } = useApp().fleet;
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
  const { fleetSort, sortBy } = useApp().fleet;
  const s = fleetSort.value;
  const on = s.column === column;
  return html`<div role="columnheader" class=${`cell col-${column}`}
      aria-sort=${on ? (s.descending ? 'descending' : 'ascending') : 'none'}>
    <button type="button" class="sort" data-sort=${column} title=${t(`fleet.col.${column}`)} onClick=${() => sortBy(column)}>
      ${t(`fleet.col.${column}`)}<span class="arrow" aria-hidden="true">${on ? (s.descending ? ' ▾' : ' ▴') : ''}</span>
    </button>
  </div>`;
}

// Up and Down move the focus row and keep it in view, Space ticks it (with Shift, the range
// from the anchor), Enter connects to it. Keys on the row's own controls are theirs.
function onTableKey(e, app, rows, shownKeys) {
  const { connection, view, connect, fleet: { fleetFocus, clickRow } } = app;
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

async function exportShown(app, rows) {
  await exportFleetCsv(fleetCsv(rows), { toast: app.toast, transport: app.transport });
}

export function Fleet() {
  const app = useApp();
  const { selection, scan } = app;
  const {
    fleetRows, fleetShown, fleetSort, fleetText, fleetFacets, fleetFacetCounts, fleetFocus, fleetAnchor, selectShown,
    selectNone, clearFilters,
  } = app.fleet;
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
        <${Button} id="fleet-export" onClick=${() => exportShown(app, rows)} disabled=${!rows.length}>${t('fleet.export_csv')}<//>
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
        onKeyDown=${(e) => onTableKey(e, app, rows, shownKeys)}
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
