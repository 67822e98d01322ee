// The page's frame: the units sidebar, and the main area with the connected unit's header,
// banners, view tabs and the current view; toasts and the confirmation dialog on top.
import { html, Badge, Banner, Button, ConfirmDialog } from './common.js';
import { useApp } from './context.js';
import { Sidebar } from './sidebar.js';
import { Overview } from './overview.js';
import { Settings } from './settings.js';
import { Zigbee } from './zigbee.js';
import { Firmware } from './firmware.js';
import { Logs } from './logs.js';
import { Backup } from './backup.js';
import { About } from './about.js';
import { Fleet } from './fleet.js';
import { Batch } from './batch.js';
import { LANGUAGES, language, languageName, t } from '../i18n.js';
import { ANNOUNCED_KEPT } from '../state/announce.js';
import { bootReasonText, orDash } from '../format.js';
const VIEWS = [
  ['fleet', Fleet, false],
  ['overview', Overview, true],
  ['settings', Settings, true],
  ['zigbee', Zigbee, true],
  ['firmware', Firmware, false],
  ['batch', Batch, false],
  ['logs', Logs, false],
  ['backup', Backup, false],
  ['about', About, false],
];

// The connected unit's views; the fleet is opened from the sidebar.
// The fleet and the batch work concern many units: the sidebar opens them, not the unit's tabs.
const SIDEBAR_VIEWS = new Set(['fleet', 'batch']);
const TABS = VIEWS.filter(([id]) => !SIDEBAR_VIEWS.has(id));

function Tabs({ current }) {
  const { view } = useApp();
  const onKey = (e) => {
    const i = Math.max(0, TABS.findIndex(([id]) => id === current));
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
    if (!step) return;
    const next = TABS[(i + step + TABS.length) % TABS.length][0];
    view.value = next;
    document.getElementById(`tab-${next}`)?.focus();
  };
  return html`<nav class="tabs" role="tablist" aria-label=${t('app.views')} onKeyDown=${onKey}>
    ${TABS.map(([id]) => html`<button type="button" role="tab" id=${`tab-${id}`}
      aria-selected=${current === id ? 'true' : 'false'} tabindex=${current === id ? 0 : -1}
      class=${current === id ? 'tab on' : 'tab'} onClick=${() => (view.value = id)}>${t(`view.${id}`)}</button>`)}
  </nav>`;
}

function Header() {
  const { status, connection, isConnected, isLost, chooseLanguage, disconnect } = useApp();
  const s = status.value;
  const c = connection.value;
  return html`<header class="topbar">
    <div class="title">
      ${s && (isConnected.value || isLost.value)
        ? html`<div class="title-line"><h2 id="unit-title">${s.hostname || s.model}</h2>
          ${isLost.value ? html`<${Badge} kind="err">${t('app.lost_badge')}<//>` : null}</div>
          <span class="sub mono">${c.host}:${c.port} · ${s.model} · ${s.firmware_version}</span>`
        : c.state === 'connecting'
          ? html`<h2>${t('app.connecting', { host: c.host })}</h2>`
          : html`<h2>${t('app.not_connected')}</h2>`}
    </div>
    <div class="topbar-actions">
      <label class="lang">
        <span class="visually-hidden">${t('app.language')}</span>
        <select id="language" aria-label=${t('app.language')} value=${language.value}
            onChange=${(e) => chooseLanguage(e.currentTarget.value)}>
          ${LANGUAGES.map((code) => html`<option value=${code} selected=${code === language.value}>${languageName(code)}</option>`)}
        </select>
      </label>
      ${isConnected.value || isLost.value ? html`<${Button} id="disconnect" onClick=${disconnect}>${t('app.disconnect')}<//>` : null}
    </div>
  </header>`;
}

function Banners() {
  const { status, connection, isConnected, isLost, lost, otherUnit, unitReboot, appInfo } = useApp();
  const s = status.value;
  const rb = unitReboot.value;
  const out = [];
  const gone = lost.value;
  if (gone && isLost.value) {
    out.push(html`<${Banner} kind="err" title=${t('banner.conn_lost_title', { name: gone.name })}>
      ${t('banner.conn_lost_text', { host: `${gone.host}:${gone.port}`, error: gone.error })}<//>`);
  }
  const other = otherUnit.value;
  if (other && isConnected.value && other.host === connection.value.host && other.found === s?.ethernet_mac) {
    out.push(html`<${Banner} kind="warn" title=${t('banner.other_unit_title', { host: other.host })}>
      ${t('banner.other_unit_text', { found: other.found, expected: other.expected, name: other.name })}<//>`);
  }
  if (s?.is_recovery && isConnected.value) {
    out.push(html`<${Banner} kind="err" title=${t('banner.recovery_title')}>${t('banner.recovery_text')}<//>`);
  }
  if (s?.update_required && isConnected.value) {
    out.push(html`<${Banner} kind="warn" title=${t('banner.old_firmware_title')}>${t('banner.old_firmware_text', {
      version: orDash(s.firmware_version), min: orDash(appInfo.value?.min_firmware_version) })}<//>`);
  }
  if (rb && rb.phase === 'waiting') {
    out.push(html`<${Banner} kind="info" title=${t(rb.reason === 'update' ? 'banner.updating_title' : 'banner.restarting_title')}>
      ${t('banner.waiting_text', { host: rb.host })}<//>`);
  } else if (rb && rb.phase === 'back' && rb.reason === 'restart') {
    out.push(html`<${Banner} kind="ok" title=${t('banner.back_title')}>${t('banner.back_text', { reason: bootReasonText(rb.boot_reason), version: rb.version })}<//>`);
  } else if (rb && rb.phase === 'lost') {
    out.push(html`<${Banner} kind="err" title=${t('banner.lost_title')}>${t('banner.lost_text', { host: rb.host, error: rb.lastError ?? '' })}<//>`);
  }
  return out.length ? html`<div class="banners">${out}</div>` : null;
}

// What a screen reader hears (the app state's announcements): polite news and alerts apart.
function Announcer() {
  const list = useApp().announcements.value;
  const region = (urgent) => list.filter((a) => a.urgent === urgent).slice(-ANNOUNCED_KEPT)
    .map((a) => html`<p key=${a.n}>${a.text}</p>`);
  return html`<div class="visually-hidden" id="announce" role="status" aria-live="polite">${region(false)}</div>
    <div class="visually-hidden" id="announce-alert" role="alert" aria-live="assertive">${region(true)}</div>`;
}

// The newest toast in the strip below the view (the result stays beside its control), with
// the number of older ones still on show.
function Toasts() {
  const { toasts, dismissToast } = useApp();
  const list = toasts.value;
  const x = list.at(-1);
  // The Announcer reads each result out; the strip itself is for the eyes.
  return html`<div class="toasts" id="toasts">
    ${x ? html`<div key=${x.id} class=${`toast ${x.ok ? 'ok' : 'err'}`} title=${String(x.text)}>
      <span>${String(x.text)}</span>
      <button type="button" class="icon-btn" aria-label=${t('common.dismiss')} onClick=${() => dismissToast(x.id)}>✕</button>
    </div>` : null}
    ${list.length > 1 ? html`<span class="more">${t('app.more_toasts', { count: list.length - 1 })}</span>` : null}
  </div>`;
}

// The skip link moves the focus past the units list to the connected unit's views.
function skipToMain(e, view) {
  e.preventDefault();
  const target = document.querySelector('#tab-' + view.value) ?? document.getElementById('main');
  target?.focus();
}

function Placeholder() {
  return html`<div class="placeholder"><h3>${t('app.not_connected')}</h3><p>${t('app.pick_unit')}</p></div>`;
}

export function App() {
  const { view, status, connection, isConnected, isLost, confirmRequest } = useApp();
  const picked = VIEWS.find(([x]) => x === view.value) ?? VIEWS[0];
  const showPicked = !picked[2] || ((isConnected.value || isLost.value) && status.value);
  // With no unit connected, the views of a unit give way to the fleet.
  const connecting = connection.value.state === 'connecting';
  const [id, View, needsUnit] = showPicked || connecting ? picked : VIEWS[0];
  const showView = showPicked || !connecting;
  const stale = needsUnit && isLost.value;
  // While a confirmation is open, nothing behind it takes the focus or a screen reader's cursor.
  const modal = !!confirmRequest.value;
  return html`<div class="app">
    <a class="skip-link" href="#main" onClick=${(e) => skipToMain(e, view)} inert=${modal}>${t('app.skip_to_views')}</a>
    <${Sidebar} inert=${modal} />
    <main class="main" id="main" tabindex="-1" inert=${modal}>
      <${Header} />
      <${Tabs} current=${id} />
      <${Banners} />
      <div class=${`content view-${id}${stale ? ' stale' : ''}`} role=${SIDEBAR_VIEWS.has(id) ? 'region' : 'tabpanel'}
          aria-labelledby=${id === 'fleet' ? 'fleet-title' : id === 'batch' ? 'open-batch' : `tab-${id}`}>
        ${showView ? html`<${View} key=${`${id}:${connection.value.host}:${connection.value.port}`} />` : html`<${Placeholder} />`}
      </div>
      <${Toasts} />
    </main>
    <${Announcer} />
    <${ConfirmDialog} />
  </div>`;
}
