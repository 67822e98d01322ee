// The sidebar: scanning for units, the units found, the saved units, a manual address, and
// the ticks that choose which units a Zigbee action hits.
import { useEffect, useState } from 'preact/hooks';
import { html, Badge, Button } from './common.js';
import { t } from '../i18n.js';
import { enumText, formatDateTime } from '../format.js';
import { checkHost, checkPort } from '../validate.js';
import { ScanTargets } from './targets.js';
import { SCAN_SECONDS, unitKey } from '../state/units.js';
import { useApp } from './context.js';

// A list entry brought up to date with what the unit last reported of itself (a rename, or a
// mode, role or firmware change read over the connection); fields maps the entry's names to
// the report's.
function withReport(d, report, fields) {
  if (!report) return d;
  const out = { ...d };
  for (const [field, from] of Object.entries(fields)) out[field] = report[from] ?? d[field];
  return out;
}
const FOUND_FIELDS = {
  hostname: 'hostname', model: 'model', bridge_mode_name: 'mode', role_name: 'role', fw_version: 'fw_version',
  is_recovery: 'is_recovery', update_required: 'update_required',
};
const SAVED_FIELDS = { hostname: 'hostname', model: 'model', fw_version: 'fw_version' };
export const foundRow = (d, report) => withReport(d, report, FOUND_FIELDS);
export const savedRow = (d, report) => withReport(d, report, SAVED_FIELDS);

// The most unit rows the list draws at first, and how many more each "show more" adds: the
// work of drawing the sidebar stays bounded however many units answer.
export const UNIT_ROWS = 50;

// The first `shown` units and how many are left out.
export function boundedRows(list, shown) {
  const rows = list.length > shown ? list.slice(0, shown) : list;
  return { rows, hidden: list.length - rows.length };
}

// The report as translated messages, one per flooding address (the listed ones) and one
// each for the rest of the addresses and for the overall limit.
export function floodMessages(report) {
  if (!report) return [];
  const senders = Array.isArray(report.senders) ? report.senders : [];
  const out = senders.map((s) =>
    t('units.flood_sender', { count: report.per_sender_limit, address: String(s.address) }));
  if (report.unlisted_senders > 0) {
    out.push(t('units.flood_other_senders', { count: report.unlisted_senders }));
  }
  if (report.over_unit_limit > 0) out.push(t('units.flood_total', { count: report.unit_limit }));
  return out;
}

function FloodReport() {
  const messages = floodMessages(useApp().discoveryFlood.value);
  if (!messages.length) return null;
  return html`<div class="flood-report" role="status">
    ${messages.map((m) => html`<p class="field-error">${m}</p>`)}
  </div>`;
}

function DiscoveredList({ list }) {
  const [shown, setShown] = useState(UNIT_ROWS);
  const { rows, hidden } = boundedRows(list, shown);
  return html`<ul class="units" id="discovered">${rows.map((d) => html`<${DiscoveredUnit} key=${d.ip} d=${d} />`)}</ul>
    ${hidden > 0
      ? html`<p class="empty rows-hidden">${t('units.rows_hidden', { count: hidden })}
          <button type="button" class="btn" id="discovered-more"
            onClick=${() => setShown(shown + UNIT_ROWS)}>${t('units.show_more')}</button></p>`
      : null}`;
}

function ScanProgress() {
  const { scan } = useApp();
  const s = scan.value;
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!s.running) return undefined;
    const id = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(id);
  }, [s.running]);
  const fraction = s.running ? Math.min(1, (now - s.startedAt) / (SCAN_SECONDS * 1000)) : 0;
  return html`<div class="scan-progress" role="progressbar" aria-label=${t('units.scan_progress')}
      aria-valuemin="0" aria-valuemax="100" aria-valuenow=${Math.round(fraction * 100)}>
    <div class="bar" style=${{ width: `${fraction * 100}%`, opacity: s.running ? 1 : 0 }}></div>
  </div>`;
}

function isActive(connection, ip, port) {
  const c = connection.value;
  return c.state !== 'idle' && c.host === ip && c.port === port;
}

function SelectBox({ k, label }) {
  const { selection, toggleSelected } = useApp();
  return html`<input type="checkbox" class="select" checked=${selection.value.has(k)}
    onChange=${() => toggleSelected(k)} aria-label=${t('units.select_for_zigbee', { unit: label })}
    title=${t('units.select_for_zigbee', { unit: label })} />`;
}

function DiscoveredUnit({ d: found }) {
  const { connection, reported, connect } = useApp();
  const port = found.config_port || 6601;
  const k = unitKey({ ip: found.ip, port });
  const d = foundRow(found, reported.value[k]);
  const name = d.hostname || d.model;
  const active = isActive(connection, d.ip, port);
  return html`<li class=${`unit${active ? ' active' : ''}`} data-ip=${d.ip}>
    <${SelectBox} k=${k} label=${name} />
    <button type="button" class="unit-main" onClick=${() => connect(d.ip, port)}
        disabled=${connection.value.state === 'connecting'} title=${t('units.connect_to', { unit: name })}>
      <span class="unit-name">${name}</span>
      <span class="unit-sub mono">${d.ip}:${port}</span>
      <span class="unit-badges">
        <${Badge}>${d.model}<//>
        <${Badge} kind=${d.update_required ? 'warn' : ''}>${d.fw_version}<//>
        ${d.update_required ? html`<${Badge} kind="warn">${t('units.update_required')}<//>` : null}
        <${Badge}>${enumText('mode', d.bridge_mode_name)}<//>
        ${d.is_recovery ? null : html`<${Badge}>${enumText('role', d.role_name)}<//>`}
        ${d.is_recovery ? html`<${Badge} kind="err">${t('units.recovery')}<//>` : null}
        ${d.is_pro ? html`<${Badge} kind="accent">${t('units.pro')}<//>` : null}
        <${Badge} kind="dim">${t('units.protocol', { version: d.proto_version_str })}<//>
      </span>
    </button>
  </li>`;
}

function SavedUnit({ d: entry }) {
  const { connection, reported, connect, forgetSaved } = useApp();
  const port = entry.port ?? 6601;
  const k = unitKey({ ip: entry.ip, port });
  const d = savedRow(entry, reported.value[k]);
  const name = d.hostname || d.model || d.ip;
  return html`<li class=${`unit${isActive(connection, d.ip, port) ? ' active' : ''}`} data-ip=${d.ip}>
    <${SelectBox} k=${k} label=${name} />
    <button type="button" class="unit-main" onClick=${() => connect(d.ip, port)}
        disabled=${connection.value.state === 'connecting'} title=${t('units.connect_to', { unit: name })}>
      <span class="unit-name">${name}</span>
      <span class="unit-sub mono">${d.ip}:${port}</span>
      <span class="unit-sub">${[d.model, d.fw_version].filter(Boolean).join(' · ')}${
        typeof d.last_connected === 'number' ? ` · ${formatDateTime(d.last_connected)}` : ''}</span>
    </button>
    <button type="button" class="icon-btn" onClick=${() => forgetSaved(d.ip)}
      aria-label=${t('units.forget', { unit: name })} title=${t('units.forget', { unit: name })}>✕</button>
  </li>`;
}

function ManualAddress() {
  const { manual, connection, connect } = useApp();
  const m = manual.value;
  const [touched, setTouched] = useState(false);
  const hostProblem = checkHost(m.host);
  const portProblem = checkPort(m.port);
  const submit = (e) => {
    e.preventDefault();
    setTouched(true);
    if (!hostProblem && !portProblem) connect(m.host.trim(), Number(m.port));
  };
  return html`<form class="manual" onSubmit=${submit} novalidate>
    <div class="manual-fields">
      <input id="manual-host" class="mono" value=${m.host} aria-label=${t('units.manual_host')}
        placeholder="192.168.1.50" spellcheck="false" autocomplete="off"
        onInput=${(e) => (manual.value = { ...manual.value, host: e.currentTarget.value })} />
      <input id="manual-port" class="mono port" value=${m.port} aria-label=${t('units.manual_port')}
        inputmode="numeric" onInput=${(e) => (manual.value = { ...manual.value, port: e.currentTarget.value })} />
      <button type="submit" class="btn suggested" id="manual-connect"
        disabled=${connection.value.state === 'connecting'}>${t('units.connect')}</button>
    </div>
    ${touched && (hostProblem || portProblem)
      ? html`<span class="field-error" role="alert">${t(hostProblem || portProblem)}</span>`
      : null}
  </form>`;
}

export function Sidebar({ inert = false } = {}) {
  const { scan, discovered, saved, savedError, selection, connection, view, scanDevices } = useApp();
  const s = scan.value;
  const list = discovered.value;
  const count = selection.value.size;
  // The main area shows the fleet when it was picked, and whenever no unit is connected.
  const onFleet = view.value === 'fleet' || connection.value.state === 'idle';
  return html`<aside class="sidebar" aria-label=${t('units.title')} inert=${inert}>
    <div class="sidebar-head">
      <h1>QIRO Config</h1>
      <${Button} id="scan" kind="suggested" onClick=${scanDevices} disabled=${s.running}>
        ${s.running ? t('units.scanning') : t('units.scan')}
      <//>
    </div>
    <${ScanProgress} />
    <button type="button" id="open-fleet" class=${`fleet-link${onFleet ? ' on' : ''}`}
      aria-current=${onFleet ? 'page' : 'false'} onClick=${() => (view.value = 'fleet')}>
      ${t('fleet.open')}<span class="count">${list.length + saved.value.length ? ` ${list.length}` : ''}</span></button>
    <button type="button" id="open-batch" class=${`fleet-link${view.value === 'batch' ? ' on' : ''}`}
      aria-current=${view.value === 'batch' ? 'page' : 'false'} onClick=${() => (view.value = 'batch')}>
      ${t('batch.open')}<span class="count">${count ? ` ${count}` : ''}</span></button>
    <div class="sidebar-scroll">
      <h2 class="section-title">${t('units.discovered')}
        <span class="count">${list.length ? ` ${list.length}` : ''}</span></h2>
      ${s.error ? html`<p class="field-error">${s.error}</p>` : null}
      <${FloodReport} />
      ${list.length
        ? html`<${DiscoveredList} list=${list} />`
        : html`<p class="empty">${s.running ? t('units.scanning_hint') : t('units.none_found')}</p>`}
      <${ScanTargets} />
      <h2 class="section-title">${t('units.saved')}</h2>
      ${savedError.value ? html`<p class="field-error">${savedError.value}</p>` : null}
      ${saved.value.length
        ? html`<ul class="units" id="saved">${saved.value.map((d) => html`<${SavedUnit} key=${d.ip} d=${d} />`)}</ul>`
        : html`<p class="empty">${t('units.none_saved')}</p>`}
      <h2 class="section-title">${t('units.manual')}</h2>
      <${ManualAddress} />
    </div>
    <div class="sidebar-foot" aria-live="polite">
      ${count ? t('units.selected', { count }) : t('units.select_hint')}
    </div>
  </aside>`;
}
