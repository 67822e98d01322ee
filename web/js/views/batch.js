// Batch work on the selected units: a firmware update of all of them, each proven after its
// reboot, with a row per unit, a summary, Retry failed and CSV export; and one setting
// applied to all of them, previewed before it is applied.
import { useEffect } from 'preact/hooks';
import { html, Box, Button, ErrorHelp } from './common.js';
import { t } from '../i18n.js';
import { bootReasonText, formatPercent, orDash } from '../format.js';
import { failedUnits } from '../batch-state.js';
import { useApp } from './context.js';

// While a batch runs and no notification can reach the page (a page that has just loaded,
// or a window that does not pass them on), the page asks for the snapshot itself this often.
const POLL_MS = 1000;

function UnitLabel({ name, ip, port }) {
  return html`${name && name !== ip ? html`<span class="unit-label-name">${name}</span> ` : null}<span class="mono unit-address">${ip}:${port}</span>`;
}

// The summary line of a batch: "7 of 8 updated, 1 failed".
export function batchSummary(snapshot) {
  const s = snapshot?.summary;
  if (!s) return '';
  const parts = [t('batch.sum_updated', { updated: s.updated, total: s.total })];
  if (s.failed) parts.push(t('batch.sum_failed', { count: s.failed }));
  if (s.skipped) parts.push(t('batch.sum_skipped', { count: s.skipped }));
  if (s.cancelled) parts.push(t('batch.sum_cancelled', { count: s.cancelled }));
  return parts.join(', ');
}

// What the next batch installs, in two compact rows; while a batch runs, one line that says
// what it installs, so that its rows stay in view.
function Source() {
  const { batch, batchSource, batchFile, batchRunning, onlyNeeded, parallel, pickBatchFile } = useApp().batchWork;
  const src = batchSource.value;
  const file = batchFile.value;
  const check = file?.check;
  const b = batch.value;
  const set = (change) => (batchSource.value = { ...src, ...change });
  if (batchRunning.value) {
    const image = b?.image
      ? `${b.image.file_name}${b.image.version ? ` (${b.image.version})` : ''}`
      : `${t('batch.source_online')} · ${t(`firmware.channel_${b?.source?.channel ?? 'stable'}`)}`;
    return html`<p class="field-hint pad" id="batch-running-source">${t('batch.source')}: ${image}</p>`;
  }
  return html`<div class="form">
    <div class="form-actions">
      <fieldset class="segmented">
        <legend class="field-label">${t('batch.source')}</legend>
        ${['online', 'local'].map((type) => html`<label class=${src.type === type ? 'on' : ''}>
          <input type="radio" name="batch-source" value=${type} checked=${src.type === type}
            onChange=${() => set({ type })} />${t(`batch.source_${type}`)}</label>`)}
      </fieldset>
      ${src.type === 'online'
        ? html`<select id="batch-channel" class="inline" aria-label=${t('firmware.channel')} value=${src.channel}
            onChange=${(e) => set({ channel: e.currentTarget.value })}>
            ${['stable', 'dev'].map((c) => html`<option value=${c} selected=${src.channel === c}>${t(`firmware.channel_${c}`)}</option>`)}
          </select>`
        : html`<${Button} id="batch-choose-file" onClick=${pickBatchFile}>${t('firmware.choose_file')}<//>
          <span class="mono wrap" id="batch-file-name">${file?.file_name ?? ''}</span>`}
    </div>
    ${src.type === 'local' && file
      ? html`<p class="field-hint" id="batch-image">${!check ? t('firmware.checking_image')
          : !check.success ? check.error
          : !check.is_gbl ? t('firmware.reason_not_gbl')
          : check.product_id === 'DIY' ? t('firmware.built_for_any')
          : check.product_id ? t('firmware.built_for', { product: check.product_id }) : t('firmware.built_for_unknown')}
          ${check?.is_gbl ? ` ${t('batch.misfits_skipped')}` : ''}</p>` : null}
    ${src.type === 'local'
      ? html`<label class="field"><span class="field-label">${t('batch.image_version')}</span>
          <input id="batch-version" class="mono" value=${src.version ?? ''} placeholder="1.3.0"
            onInput=${(e) => set({ version: e.currentTarget.value.trim() })} /></label>` : null}
    <div class="form-actions">
      <label class="check"><input type="checkbox" id="batch-only-needed" checked=${onlyNeeded.value}
        onChange=${(e) => (onlyNeeded.value = e.currentTarget.checked)} /> ${t('batch.only_needed')}</label>
      <label class="check">${t('batch.parallel')}
        <select id="batch-parallel" class="inline" value=${String(parallel.value)}
          onChange=${(e) => (parallel.value = Number(e.currentTarget.value))}>
          ${[1, 2, 3, 4].map((n) => html`<option value=${n} selected=${parallel.value === n}>${n}</option>`)}
        </select></label>
    </div>
  </div>`;
}

function Controls() {
  const { confirmAction, batchWork } = useApp();
  const { batch, batchRunning, batchTargets, batchSource, batchFile, startBatch, cancelBatch, retryFailed, exportBatch } = batchWork;
  const b = batch.value;
  const running = batchRunning.value;
  const targets = batchTargets.value;
  const failed = failedUnits(b);
  const noFile = batchSource.value.type === 'local' && !batchFile.value?.check?.is_gbl;
  const start = async () => {
    const ok = await confirmAction({
      title: t('batch.confirm_title'),
      text: t('batch.confirm_text', { count: targets.length }),
      confirmLabel: t('batch.start'),
    });
    if (ok) startBatch();
  };
  const stopNow = async () => {
    const ok = await confirmAction({
      title: t('batch.stop_confirm_title'),
      text: t('batch.stop_confirm_text'),
      confirmLabel: t('batch.stop_now'),
    });
    if (ok) cancelBatch(true);
  };
  return html`<div class="form-actions pad">
    ${running
      ? html`<${Button} id="batch-cancel" disabled=${b?.cancel_requested} onClick=${() => cancelBatch(false)}>${t('batch.cancel')}<//>
          <${Button} id="batch-stop" kind="destructive" disabled=${b?.stop_running} onClick=${stopNow}>${t('batch.stop_now')}<//>`
      : html`<${Button} id="batch-start" kind="suggested" disabled=${!targets.length || noFile} onClick=${start}>${t('batch.start')}<//>
          ${failed.length ? html`<${Button} id="batch-retry" onClick=${retryFailed}>${t('batch.retry', { count: failed.length })}<//>` : null}`}
    ${b ? html`<${Button} id="batch-export" disabled=${running} onClick=${exportBatch}>${t('batch.export')}<//>` : null}
    <span class="field-hint" id="batch-selected">${targets.length ? t('batch.selected', { count: targets.length }) : t('batch.none_selected')}</span>
  </div>`;
}

function stageText(u) {
  if (u.state === 'running') {
    const stage = t(`batch.stage_${u.stage}`);
    return u.stage === 'transferring' ? `${stage} ${formatPercent(u.percent)}` : stage;
  }
  return t(`batch.state_${u.state}`);
}

function ResultText({ u }) {
  if (u.state === 'failed') return html`${u.error}<${ErrorHelp} text=${u.error} />`;
  if (u.state === 'updated') return t('firmware.proof_boot', { reason: bootReasonText(u.boot_reason) });
  if (u.state === 'skipped' || u.state === 'cancelled') return u.reason ?? '';
  return '';
}

const ROW_KIND = { updated: 'ok', failed: 'err', running: 'running', pending: 'waiting' };

function Rows() {
  const { batch } = useApp().batchWork;
  const b = batch.value;
  if (!b) return null;
  return html`<p class=${`result pad ${b.summary.failed ? 'err' : b.running ? '' : 'ok'}`} id="batch-summary" role="status">
      ${b.running ? `${t('batch.running')} · ` : ''}${batchSummary(b)}</p>
    <div class="table-wrap" tabindex="0"><table class="table" id="batch-results">
      <thead><tr>
        <th scope="col">${t('batch.col_unit')}</th>
        <th scope="col">${t('batch.col_versions')}</th>
        <th scope="col">${t('batch.col_stage')}</th>
        <th scope="col">${t('batch.col_result')}</th>
      </tr></thead>
      <tbody>${b.units.map((u) => html`<tr key=${`${u.ip}:${u.port}`} class=${ROW_KIND[u.state] ?? ''} data-state=${u.state}>
        <td class="unit-cell"><${UnitLabel} name=${u.name} ip=${u.ip} port=${u.port} /></td>
        <td class="mono">${orDash(u.version_before)} → ${orDash(u.version_after ?? u.image_version)}</td>
        <td>${stageText(u)}
          ${u.state === 'running' && u.stage === 'transferring'
            ? html`<div class="progress"><div class="bar" style=${{ width: `${u.percent}%` }}></div></div>` : null}</td>
        <td class="wrap">${html`<${ResultText} u=${u} />`}</td>
      </tr>`)}</tbody>
    </table></div>`;
}

function BatchUpdate() {
  const { batchError } = useApp().batchWork;
  return html`<${Box} title=${t('batch.title')}>
    <${Source} />
    <${Controls} />
    ${batchError.value ? html`<p class="result err pad" id="batch-error">${batchError.value}<${ErrorHelp} text=${batchError.value} /></p>` : null}
    <${Rows} />
  <//>`;
}

// ---- one setting on many units ----

const SETTINGS = {
  bridge_mode: { mode: 1, master_ip: '' },
  tx_power: { power_dbm: 10 },
  role: { role: 0 },
  ip_mode: { mode: 'DHCP' },
  hostname: { pattern: 'garage-{n}' },
};

function ChangeFields() {
  const { applyChange } = useApp().batchWork;
  const c = applyChange.value;
  const set = (change) => (applyChange.value = { ...c, ...change });
  switch (c.setting) {
    case 'bridge_mode':
      return html`<div class="field-grid">
        <label class="field"><span class="field-label">${t('apply.mode')}</span>
          <select id="apply-mode" value=${String(c.mode)} onChange=${(e) => set({ mode: Number(e.currentTarget.value) })}>
            <option value="1" selected=${c.mode === 1}>${t('mode.REMOTE')}</option>
            <option value="0" selected=${c.mode === 0}>${t('mode.MASTER')}</option>
          </select></label>
        ${c.mode === 1 ? html`<label class="field"><span class="field-label">${t('settings.master_ip')}</span>
          <input id="apply-master-ip" class="mono" value=${c.master_ip} onInput=${(e) => set({ master_ip: e.currentTarget.value.trim() })} /></label>` : null}
      </div>`;
    case 'tx_power':
      return html`<label class="field"><span class="field-label">${t('settings.tx_power_label')}</span>
        <input id="apply-power" type="number" min="-30" max="30" value=${c.power_dbm}
          onInput=${(e) => set({ power_dbm: Number(e.currentTarget.value) })} /></label>`;
    case 'role':
      return html`<label class="field"><span class="field-label">${t('apply.setting_role')}</span>
        <select id="apply-role" value=${String(c.role)} onChange=${(e) => set({ role: Number(e.currentTarget.value) })}>
          <option value="0" selected=${c.role === 0}>${t('role.COORDINATOR')}</option>
          <option value="1" selected=${c.role === 1}>${t('role.ROUTER')}</option>
        </select></label>`;
    case 'hostname':
      return html`<label class="field"><span class="field-label">${t('apply.pattern')}</span>
        <input id="apply-pattern" class="mono" value=${c.pattern} onInput=${(e) => set({ pattern: e.currentTarget.value })} /></label>`;
    default:
      return html`<p class="field-hint">${t('apply.dhcp_hint')}</p>`;
  }
}

function ApplyTable({ r, preview }) {
  return html`<div class="table-wrap" tabindex="0"><table class="table" id=${preview ? 'apply-preview' : 'apply-results'}>
    <thead><tr>
      <th scope="col">${t('batch.col_unit')}</th>
      <th scope="col">${t('apply.col_current')}</th>
      <th scope="col">${t(preview ? 'apply.col_planned' : 'apply.col_read_back')}</th>
    </tr></thead>
    <tbody>${r.rows.map((x) => html`<tr key=${`${x.ip}:${x.port}`} class=${x.success ? 'ok' : 'err'}>
      <td><${UnitLabel} name=${x.name} ip=${x.ip} port=${x.port} /></td>
      <td class="mono">${orDash(x.current)}</td>
      <td class="wrap">${x.error ? html`${x.error}<${ErrorHelp} text=${x.error} />` : html`<span class="mono">${preview ? x.planned : x.read_back}</span>`}</td>
    </tr>`)}</tbody>
  </table></div>`;
}

function ApplySetting() {
  const { confirmAction, batchWork } = useApp();
  const { applyChange, batchTargets, applyPreview, applyResult, applyBusy, previewCurrent, previewApply, applyToUnits } = batchWork;
  const c = applyChange.value;
  const targets = batchTargets.value;
  const preview = applyPreview.value;
  const result = applyResult.value;
  const apply = async () => {
    const ok = await confirmAction({
      title: t('apply.confirm_title'),
      text: t('apply.confirm_text', { count: targets.length }),
      confirmLabel: t('common.apply'),
    });
    if (ok) applyToUnits();
  };
  return html`<${Box} title=${t('apply.title')}>
    <div class="form">
      <label class="field"><span class="field-label">${t('apply.setting')}</span>
        <select id="apply-setting" value=${c.setting}
          onChange=${(e) => (applyChange.value = { setting: e.currentTarget.value, ...SETTINGS[e.currentTarget.value] })}>
          ${Object.keys(SETTINGS).map((k) => html`<option value=${k} selected=${c.setting === k}>${t(`apply.setting_${k}`)}</option>`)}
        </select></label>
      <${ChangeFields} />
      <div class="form-actions">
        <${Button} id="apply-preview-btn" disabled=${!targets.length || applyBusy.value} onClick=${previewApply}>${t('apply.preview')}<//>
        <${Button} id="apply-btn" kind="suggested" disabled=${!previewCurrent.value || applyBusy.value} onClick=${apply}
          title=${previewCurrent.value ? null : t('apply.preview_first')}>${t('common.apply')}<//>
      </div>
      ${!previewCurrent.value && targets.length ? html`<p class="field-hint">${t('apply.preview_first')}</p>` : null}
    </div>
    ${preview && !preview.success && preview.error ? html`<p class="result err pad" id="apply-error">${preview.error}<${ErrorHelp} text=${preview.error} /></p>` : null}
    ${preview?.rows.length ? html`<${ApplyTable} r=${preview} preview=${true} />` : null}
    ${result ? html`<p class=${`result pad ${result.success ? 'ok' : 'err'}`} id="apply-summary">${result.success ? t('apply.done', { count: result.rows.length }) : result.error}</p>` : null}
    ${result?.rows.length ? html`<${ApplyTable} r=${result} preview=${false} />` : null}
  <//>`;
}

export function Batch() {
  const { loadBatch, batchRunning } = useApp().batchWork;
  // A page that loads while a batch runs shows it at once and keeps it current.
  useEffect(() => {
    loadBatch();
    const timer = setInterval(() => {
      if (batchRunning.value) loadBatch();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, []);
  return html`<div class="view-grid batch">
    <div class="wide"><${BatchUpdate} /></div>
    <div class="wide"><${ApplySetting} /></div>
  </div>`;
}
