// The page's frame: the units sidebar, and the main area with the connected unit's header,
// banners, view tabs and the current view; toasts and the confirmation dialog on top.
import { html, Badge, Banner, Button, ConfirmDialog, confirmAction } from './common.js';
import { Sidebar } from './sidebar.js';
import { Overview } from './overview.js';
import { Settings } from './settings.js';
import { Zigbee } from './zigbee.js';
import { Firmware } from './firmware.js';
import { Logs } from './logs.js';
import { About } from './about.js';
import { Batch } from './batch.js';
import { LANGUAGES, language, languageName, t } from '../i18n.js';
import { bootReasonText, formatPercent, orDash } from '../format.js';
import {
  appInfo, batchWork, chooseLanguage, connection, disconnect, dismissToast, isConnected, isLost, lost,
  otherUnit, setConfirmLeave, status, toasts, unitReboot, view,
} from '../state.js';

// A connect or disconnect that would abort a firmware transfer or a restart wait asks first.
setConfirmLeave((work) => confirmAction({
  title: t('leave.title', { name: work.name }),
  text: t(work.kind === 'update' ? 'leave.update_text' : 'leave.restart_text', { name: work.name, percent: formatPercent(work.percent) }),
  confirmLabel: t('leave.confirm'),
}));

// Closing or reloading the page while a batch runs asks first: the batch goes on in the
// application, but this page would stop showing it.
globalThis.addEventListener?.('beforeunload', (e) => {
  if (!batchWork.batchRunning.value) return;
  e.preventDefault();
  e.returnValue = '';
});

const VIEWS = [
  ['overview', Overview, true],
  ['settings', Settings, true],
  ['zigbee', Zigbee, true],
  ['firmware', Firmware, false],
  ['batch', Batch, false],
  ['logs', Logs, false],
  ['about', About, false],
];

function Tabs() {
  const onKey = (e) => {
    const i = VIEWS.findIndex(([id]) => id === view.value);
    const step = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
    if (!step) return;
    const next = VIEWS[(i + step + VIEWS.length) % VIEWS.length][0];
    view.value = next;
    document.getElementById(`tab-${next}`)?.focus();
  };
  return html`<nav class="tabs" role="tablist" aria-label=${t('app.views')} onKeyDown=${onKey}>
    ${VIEWS.map(([id]) => html`<button type="button" role="tab" id=${`tab-${id}`}
      aria-selected=${view.value === id ? 'true' : 'false'} tabindex=${view.value === id ? 0 : -1}
      class=${view.value === id ? 'tab on' : 'tab'} onClick=${() => (view.value = id)}>${t(`view.${id}`)}</button>`)}
  </nav>`;
}

function Header() {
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

// The newest toast in the strip below the view (the result stays beside its control), with
// the number of older ones still on show.
function Toasts() {
  const list = toasts.value;
  const x = list.at(-1);
  return html`<div class="toasts" id="toasts" aria-live="polite">
    ${x ? html`<div key=${x.id} class=${`toast ${x.ok ? 'ok' : 'err'}`} role=${x.ok ? 'status' : 'alert'} title=${x.text}>
      <span>${x.text}</span>
      <button type="button" class="icon-btn" aria-label=${t('common.dismiss')} onClick=${() => dismissToast(x.id)}>✕</button>
    </div>` : null}
    ${list.length > 1 ? html`<span class="more">${t('app.more_toasts', { count: list.length - 1 })}</span>` : null}
  </div>`;
}

function Placeholder() {
  return html`<div class="placeholder"><h3>${t('app.not_connected')}</h3><p>${t('app.pick_unit')}</p></div>`;
}

export function App() {
  const current = VIEWS.find(([id]) => id === view.value) ?? VIEWS[0];
  const [id, View, needsUnit] = current;
  const showView = !needsUnit || ((isConnected.value || isLost.value) && status.value);
  const stale = needsUnit && isLost.value;
  return html`<div class="app">
    <${Sidebar} />
    <main class="main">
      <${Header} />
      <${Tabs} />
      <${Banners} />
      <div class=${`content view-${id}${stale ? ' stale' : ''}`} role="tabpanel" aria-labelledby=${`tab-${id}`}>
        ${showView ? html`<${View} key=${`${id}:${connection.value.host}:${connection.value.port}`} />` : html`<${Placeholder} />`}
      </div>
      <${Toasts} />
    </main>
    <${ConfirmDialog} />
  </div>`;
}
