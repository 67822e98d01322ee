// The fleet table's rows: only the rows in view are drawn, each of a fixed height, and a row
// renders again only when what it shows changed, so a thousand units scroll as smoothly as ten.
import { Component } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Badge } from './common.js';
import { t } from '../i18n.js';
import { enumText, formatDateTime } from '../format.js';
import { visibleRange } from '../logbuffer.js';
import { unitKey } from '../state/units.js';
import { COLUMNS } from '../fleet-state.js';
import { useApp } from './context.js';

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

function Cell({ row, column, connecting }) {
  const { view, connect } = useApp();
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
  const { clickRow } = useApp().fleet;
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
export function FleetBody({ rows, shownKeys, scroller }) {
  const { selection, connection, fleet: { fleetFocus } } = useApp();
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

