// Backup and restore: the connected unit's settings saved as a file; a backup file compared
// with the unit as a table of differences, then applied with a result per setting; and one
// file for the units ticked in the sidebar.
import { html, Box, Button, ErrorHelp } from './common.js';
import { t } from '../i18n.js';
import { enumText, formatDateTime, orDash } from '../format.js';
import { unitKey } from '../state/units.js';
import { useApp } from './context.js';

// The label of each setting, shared with the views that show or change it.
const SETTING_LABELS = {
  hostname: 'overview.hostname', role: 'overview.role', tx_power_dbm: 'overview.tx_power',
  mode: 'settings.bridge_mode', master_ip: 'settings.master_ip', master_port: 'backup.master_port',
  auto_discover: 'settings.auto_discover', ip_mode: 'settings.addressing', ip_address: 'overview.address',
  ip_netmask: 'overview.netmask', ip_gateway: 'overview.gateway', ip_dns: 'overview.dns',
};
export const settingLabel = (setting) => (SETTING_LABELS[setting] ? t(SETTING_LABELS[setting]) : setting);

// A setting's value as the table shows it.
export function settingValue(setting, value) {
  if (value === null || value === undefined || value === '') return '—';
  if (setting === 'role') return enumText('role', value === 1 ? 'ROUTER' : 'COORDINATOR');
  if (setting === 'mode') return enumText('mode', value === 1 ? 'REMOTE' : 'MASTER');
  if (setting === 'auto_discover') return t(value ? 'backup.on' : 'backup.off');
  if (setting === 'tx_power_dbm') return `${value} dBm`;
  return String(value);
}

// When a backup was made, in the page's language; text that is no time is shown as given.
function madeAt(text) {
  const ms = Date.parse(text ?? '');
  return Number.isNaN(ms) ? orDash(text) : formatDateTime(ms / 1000);
}

// The connected unit's "ip:port", or null.
function currentUnit({ connection, isConnected }) {
  const c = connection.value;
  return isConnected.value ? unitKey({ ip: c.host, port: c.port }) : null;
}

// The line beside a button: the saved file, or the numbered error with what it means.
function Outcome({ r, id }) {
  if (!r) return null;
  return html`<div class=${`result ${r.ok ? 'ok' : 'err'}`} role="status" id=${id}>
    ${String(r.text)}${r.ok ? null : html`<${ErrorHelp} text=${String(r.text)} />`}
  </div>`;
}

function ThisUnit() {
  const app = useApp();
  const { backup, isRecovery } = app;
  const b = backup.backupResult.value;
  const mine = b && b.unit === currentUnit(app) ? b : null;
  return html`<${Box} title=${t('backup.unit_title')}>
    <div class="form">
      <p class="field-hint">${t('backup.unit_text')}</p>
      <div class="form-actions">
        <${Button} id="backup-unit" kind="suggested" onClick=${backup.backupUnit}
          disabled=${!!backup.working.value || isRecovery.value}>${t('backup.backup')}<//>
        <${Outcome} r=${mine} id="backup-result" />
      </div>
      ${isRecovery.value ? html`<p class="field-hint">${t('backup.recovery')}</p>` : null}
    </div>
  <//>`;
}

function resultText(x) {
  if (x.success) return x.confirmed === false ? t('backup.result_unconfirmed') : t('backup.result_ok');
  return x.error;
}

// A setting that read back otherwise is explained once, above the table.
const READ_BACK_ERROR = /^\[Error 22[34]\]/;
const WORDED = new Set(['role', 'mode', 'auto_discover', 'ip_mode']);
const valueClass = (setting) => (WORDED.has(setting) ? '' : 'mono');

// After an apply, "on the unit" is what the unit read back.
function Differences({ r }) {
  const byName = new Map((r.results ?? []).map((x) => [x.setting, x]));
  const rows = r.differences ?? [];
  if (!rows.length) return html`<p class="empty pad" id="restore-same">${t('backup.no_differences')}</p>`;
  return html`<div class="table-wrap" tabindex="0"><table class="table" id="restore-differences">
    <thead><tr>
      <th scope="col">${t('backup.col_setting')}</th><th scope="col">${t('backup.col_current')}</th>
      <th scope="col">${t('backup.col_document')}</th>${r.results ? html`<th scope="col">${t('backup.col_result')}</th>` : null}
    </tr></thead>
    <tbody>${rows.map((d) => {
      const x = byName.get(d.setting);
      return html`<tr key=${d.setting} data-setting=${d.setting} class=${x ? (x.success ? 'ok' : 'err') : ''}>
        <td>${settingLabel(d.setting)}</td>
        <td class=${valueClass(d.setting)}>${settingValue(d.setting, x && 'read_back' in x ? x.read_back : d.current)}</td>
        <td class=${valueClass(d.setting)}>${settingValue(d.setting, d.document)}</td>
        ${r.results ? html`<td class="wrap">${x ? resultText(x) : '—'}${x && !x.success && !READ_BACK_ERROR.test(x.error)
          ? html`<${ErrorHelp} text=${x.error} />` : null}</td>` : null}
      </tr>`;
    })}</tbody></table></div>`;
}

function Restore() {
  const app = useApp();
  const { backup, isRecovery, confirmAction } = app;
  const r0 = backup.restore.value;
  const r = r0 && r0.unit === currentUnit(app) ? r0 : null;
  const busy = !!backup.working.value;
  const count = r?.differences?.length ?? 0;
  const apply = async () => {
    let confirmed = false;
    if (r.other_model) {
      confirmed = await confirmAction({
        title: t('backup.other_model_title'),
        text: t('backup.other_model_text', { document_model: orDash(r.document_model), unit_model: orDash(r.unit_model) }),
        confirmLabel: t('backup.apply_anyway'),
      });
      if (!confirmed) return;
    }
    backup.applyRestore(confirmed);
  };
  const unit = r?.document?.unit;
  return html`<${Box} title=${t('backup.restore_title')}>
    <div class="form">
      <p class="field-hint">${t('backup.restore_text')}</p>
      <div class="form-actions">
        <${Button} id="restore-choose" onClick=${backup.chooseRestore} disabled=${busy || isRecovery.value}>${t('backup.choose')}<//>
      </div>
      ${r?.file_name ? html`<p class="restore-file" id="restore-file"><span class="mono">${r.file_name}</span>${unit
        ? html` · ${t('backup.made_from', { hostname: orDash(unit.hostname), model: orDash(unit.model), date: madeAt(r.document.created) })}`
        : null}</p>` : null}
      ${r?.other_model ? html`<p class="result warn" role="alert" id="restore-other-model">${t('backup.other_model_text', {
        document_model: orDash(r.document_model), unit_model: orDash(r.unit_model) })}</p>` : null}
      ${r?.error ? html`<div class="result err" role="alert" id="restore-error">${r.error}<${ErrorHelp} text=${r.error} /></div>` : null}
    </div>
    ${r?.differences ? html`<${Differences} r=${r} />` : null}
    ${r?.differences && count && !r.applied ? html`<div class="form-actions pad">
        <${Button} id="restore-apply" kind="suggested" onClick=${apply} disabled=${busy}>${t('backup.apply', { count })}<//>
        <${Button} id="restore-cancel" onClick=${backup.clearRestore} disabled=${busy}>${t('common.cancel')}<//>
      </div>
      <p class="field-hint pad">${t('backup.ip_last')}</p>` : null}
    ${r?.applied ? html`<p class="result ok pad" id="restore-done">${t('backup.applied', { count })}</p>` : null}
  <//>`;
}

function SelectedUnits() {
  const { backup, selectedTargets } = useApp();
  const targets = selectedTargets.value;
  const f = backup.fleetResult.value;
  return html`<${Box} title=${t('backup.fleet_title')}>
    <div class="form">
      <p class="field-hint">${t('backup.fleet_text')}</p>
      <div class="form-actions">
        <${Button} id="backup-fleet" onClick=${() => backup.backupSelected(targets)}
          disabled=${!targets.length || !!backup.working.value}>${t('backup.fleet_button', { count: targets.length })}<//>
        <${Outcome} r=${f} id="fleet-result" />
      </div>
      ${!targets.length ? html`<p class="field-hint">${t('backup.fleet_none')}</p>` : null}
      ${f?.failed?.length ? html`<ul class="plain-list" id="fleet-failed">${f.failed.map((u) => html`<li key=${`${u.ip}:${u.port}`}>
          <span class="mono">${u.ip}:${u.port}</span> ${u.error}</li>`)}</ul>` : null}
    </div>
  <//>`;
}

// The restore, with its table of differences, takes the whole width below the two backups.
export function Backup() {
  const { isConnected } = useApp();
  const connected = isConnected.value;
  return html`<div class="view-grid">
    <div class="col">
      ${connected ? html`<${ThisUnit} />` : html`<${Box} title=${t('backup.unit_title')}>
        <p class="empty pad">${t('backup.not_connected')}</p><//>`}
    </div>
    <div class="col"><${SelectedUnits} /></div>
    <div class="wide">${connected ? html`<${Restore} />` : null}</div>
  </div>`;
}
