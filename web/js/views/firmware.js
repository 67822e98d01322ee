// Firmware: the update service's list per channel, or a local image file; the update with
// its progress; and afterwards the proof that the new version runs.
import { html, ErrorHelp, Box, Button, Result, Badge } from './common.js';
import { t } from '../i18n.js';
import {
  bootReasonText, firmwareStateText, formatBytes, formatCatalogDate, formatPercent, orDash, stageHelp,
} from '../format.js';
import { useApp } from './context.js';

function Online() {
  const { firmware, isConnected, ota, checkFirmware, startFlash, confirmAction } = useApp();
  const f = firmware.value;
  // The list is the connected unit's: without one there is nothing to check for.
  const unit = isConnected.value;
  const running = !!ota.value?.in_progress;
  const install = async (fw) => {
    const ok = await confirmAction({
      title: t('firmware.confirm_title'),
      text: t('firmware.confirm_online', { version: fw.version }),
      confirmLabel: t('firmware.install'),
    });
    if (ok) startFlash({ type: 'online', link: fw.link, version: fw.version });
  };
  return html`<${Box} title=${t('firmware.online')}>
    <div class="form">
      <div class="form-actions">
        <fieldset class="segmented">
          <legend class="field-label">${t('firmware.channel')}</legend>
          ${['stable', 'dev'].map((c) => html`<label class=${f.channel === c ? 'on' : ''}>
            <input type="radio" name="channel" value=${c} checked=${f.channel === c}
              onChange=${() => (firmware.value = { ...f, channel: c, list: null, error: null })} />
            ${t(`firmware.channel_${c}`)}</label>`)}
        </fieldset>
        <${Button} id="check-firmware" onClick=${() => checkFirmware(f.channel)} disabled=${f.loading || !unit}
          title=${unit ? null : t('firmware.check_needs_unit')}>
          ${f.loading ? t('firmware.checking') : t('firmware.check')}<//>
      </div>
      ${unit ? null : html`<p class="field-hint" id="check-firmware-reason">${t('firmware.check_needs_unit')}</p>`}
      ${f.error ? html`<p class="result err" id="firmware-check-error">${f.error}</p>` : null}
    </div>
    ${f.list
      ? html`<ul class="fw-list" id="firmware-list">${f.list.map((fw) => html`<li key=${fw.link}>
          <div class="fw-head">
            <strong>${fw.version}</strong>
            <${Badge} kind=${fw.prod ? 'ok' : 'warn'}>${fw.prod ? t('firmware.channel_stable') : t('firmware.channel_dev')}<//>
            ${fw.update_required ? html`<${Badge} kind="warn">${t('units.update_required')}<//>` : null}
            <span class="fw-meta">${formatCatalogDate(fw.date)} · ${fw.size === null ? '—' : formatBytes(fw.size)}</span>
            <${Button} kind="suggested" disabled=${running} onClick=${() => install(fw)}>${t('firmware.install')}<//>
          </div>
          ${fw.notes ? html`<p class="fw-notes">${fw.notes}</p>` : null}
        </li>`)}</ul>`
      : null}
  <//>`;
}

// What the chosen image is built for and whether this unit takes it, as the application
// read it from the file (its size is on the line above); shown before Install.
function ImageCheck({ check }) {
  if (!check) return html`<p class="field-hint" id="image-check">${t('firmware.checking_image')}</p>`;
  if (!check.success) return html`<p class="result err" id="image-check">${check.error}</p><${ErrorHelp} text=${check.error} />`;
  if (!check.is_gbl) {
    return html`<p class="result err" id="image-check">${t(check.file_size === 0 ? 'firmware.reason_empty' : 'firmware.reason_not_gbl')}</p>`;
  }
  const product = check.product_id;
  const built = product === 'DIY' ? t('firmware.built_for_any')
    : product ? t('firmware.built_for', { product }) : t('firmware.built_for_unknown');
  const verdict = check.matches === true ? html`<span class="result ok" id="image-verdict">${t('firmware.image_fits')}</span>`
    : check.matches === false
      ? html`<span class="result err" id="image-verdict">${t('firmware.image_mismatch', { product, model: check.unit_model })}</span>`
      : html`<span class="note" id="image-verdict">${t('firmware.image_unchecked')}</span>`;
  return html`<div class="image-check" id="image-check">
    <span id="image-built-for">${built}</span>
    ${verdict}
  </div>`;
}

function Local() {
  const { localFile, ota, pickLocalFile, startFlash, confirmAction } = useApp();
  const file = localFile.value;
  const running = !!ota.value?.in_progress;
  const check = file?.check;
  // An image that is none, or that the unit's model test refuses, cannot be installed.
  const refused = !!check?.success && (!check.is_gbl || check.matches === false);
  const install = async () => {
    const ok = await confirmAction({
      title: t('firmware.confirm_title'),
      text: t('firmware.confirm_local', { file: file.file_name }),
      confirmLabel: t('firmware.install'),
    });
    if (ok) startFlash({ type: 'local', file_path: file.file_path });
  };
  return html`<${Box} title=${t('firmware.local')}>
    <div class="form">
      <div class="form-actions">
        <${Button} id="choose-file" onClick=${pickLocalFile}>${t('firmware.choose_file')}<//>
        ${file ? html`<span class="file-name" id="chosen-file">${file.file_name} · ${formatBytes(file.file_size)}</span>` : null}
      </div>
      ${file ? html`<${ImageCheck} check=${check} />` : null}
      <${Result} rkey="firmware_file" />
      <div class="form-actions">
        <${Button} id="install-local" kind="suggested" disabled=${!file || running || !check || refused} onClick=${install}>${t('firmware.install')}<//>
      </div>
    </div>
  <//>`;
}

function Progress() {
  const { unitOta, unitReboot, firmwareFailure } = useApp();
  const o = unitOta.value;
  const rb = unitReboot.value;
  const failure = firmwareFailure.value;
  if (!o && !(rb && rb.reason === 'update') && !failure) return null;
  // What the stage text beside the state means, in the page's language.
  const help = o ? stageHelp(o.stage) : null;
  return html`<${Box} title=${t('firmware.progress')}>
    <div class="form" id="ota-progress">
      ${o ? html`
        <div class="progress" role="progressbar" aria-label=${t('firmware.progress')} aria-valuemin="0" aria-valuemax="100" aria-valuenow=${o.percent}>
          <div class=${`bar ${o.state === 'ERROR' ? 'err' : ''}`} style=${{ width: `${o.percent}%` }}></div>
        </div>
        <div class="progress-text">
          <span><strong id="ota-state">${firmwareStateText(o.state)}</strong> · <span id="ota-stage">${o.stage}</span></span>
          <span class="mono">${t('firmware.bytes', { done: formatBytes(o.bytes_written), total: formatBytes(o.total_size) })} · ${formatPercent(o.percent)}</span>
        </div>
        ${help ? html`<p class=${o.state === 'ERROR' ? 'stage-help err' : 'stage-help'} id="ota-stage-help">${help}</p>` : null}` : null}
      ${failure ? html`<p class="result err" id="firmware-error">${failure.text}</p><${ErrorHelp} text=${failure.text} />
        ${failure.reason ? html`<p class="note" id="firmware-reason">${t(failure.reason)}</p>` : null}` : null}
      <${Proof} />
    </div>
  <//>`;
}

// What the unit reports after the update: the version now running and the boot reason.
function Proof() {
  const { unitReboot } = useApp();
  const rb = unitReboot.value;
  if (!rb || rb.reason !== 'update') return null;
  if (rb.phase === 'waiting') return html`<p class="note" id="ota-waiting">${t('firmware.waiting_for_unit')}</p>`;
  if (rb.phase === 'lost') return html`<p class="result err" id="ota-lost">${t('firmware.unit_not_back', { error: rb.lastError ?? '' })}</p>`;
  if (rb.phase !== 'back') return null;
  const changed = rb.before && rb.version !== rb.before;
  return html`<div class=${`proof ${rb.installed ? 'ok' : 'warn'}`} id="ota-proof">
    <strong>${rb.installed ? t('firmware.proof_installed') : t('firmware.proof_not_installed')}</strong>
    <span>${t('firmware.proof_version', { version: rb.version, before: orDash(rb.before) })}${changed ? '' : ` ${t('firmware.proof_same_version')}`}</span>
    <span>${t('firmware.proof_boot', { reason: bootReasonText(rb.boot_reason) })}</span>
  </div>`;
}

export function Firmware() {
  const { status } = useApp();
  const s = status.value;
  return html`<div class="view-grid">
    <div class="wide"><${Progress} /></div>
    <div class="col"><${Online} /></div>
    <div class="col"><${Local} />
      ${s ? html`<${Box} title=${t('firmware.running')}><div class="form">
        <p>${t('firmware.running_version', { version: orDash(s.firmware_version) })}</p></div><//>` : null}
    </div>
  </div>`;
}
