// Zigbee network actions: join or leave on the units ticked in the sidebar, with one result
// per unit, and permit-join or factory reset of the connected unit's tunnel peer.
import { html, Box, Button, ErrorHelp, Result, Badge, confirmAction } from './common.js';
import { t } from '../i18n.js';
import {
  discovered, peerFactoryReset, peerPermitJoin, selectedTargets, status, zigbeeAction, zigbeeResults,
} from '../state.js';

function SelectedUnits() {
  const targets = selectedTargets.value;
  const recovery = new Set(discovered.value.filter((d) => d.is_recovery).map((d) => d.ip));
  const leave = async () => {
    const ok = await confirmAction({
      title: t('zigbee.leave_confirm_title'),
      text: t('zigbee.leave_confirm_text', { count: targets.length }),
      confirmLabel: t('zigbee.leave'),
    });
    if (ok) zigbeeAction('leave');
  };
  return html`<${Box} title=${t('zigbee.selected_units')}>
    ${targets.length === 0
      ? html`<p class="empty pad">${t('zigbee.none_selected')}</p>`
      : html`<ul class="plain-list" id="zigbee-targets">${targets.map((x) => html`<li key=${`${x.ip}:${x.port}`}>
          <span class="mono">${x.ip}:${x.port}</span>
          ${recovery.has(x.ip) ? html` <${Badge} kind="err">${t('units.recovery')}<//>` : null}
        </li>`)}</ul>`}
    <div class="form-actions pad">
      <${Button} id="zigbee-join" kind="suggested" busyKey="zigbee" disabled=${!targets.length}
        onClick=${() => zigbeeAction('join')}>${t('zigbee.join')}<//>
      <${Button} id="zigbee-leave" kind="destructive" busyKey="zigbee" disabled=${!targets.length}
        onClick=${leave}>${t('zigbee.leave')}<//>
    </div>
    <p class="field-hint pad">${t('zigbee.join_hint')}</p>
  <//>`;
}

function ResultsTable() {
  const r = zigbeeResults.value;
  if (!r) return null;
  return html`<${Box} title=${t('zigbee.results', { action: t(r.action === 'join' ? 'zigbee.join' : 'zigbee.leave') })}>
    ${r.error ? html`<p class=${`result pad ${r.success ? 'ok' : 'err'}`} id="zigbee-error">${r.error}<${ErrorHelp} text=${r.error} /></p>` : null}
    ${r.results
      ? html`<div class="table-wrap" tabindex="0"><table class="table" id="zigbee-results">
          <thead><tr><th scope="col">${t('zigbee.unit')}</th><th scope="col">${t('zigbee.outcome')}</th></tr></thead>
          <tbody>${r.results.map((x, i) => html`<tr key=${i} class=${x.success ? 'ok' : 'err'}>
            <td class="mono">${x.ip}</td>
            <td class="wrap">${x.success ? t('zigbee.unit_ok') : x.error}</td>
          </tr>`)}</tbody></table></div>`
      : null}
  <//>`;
}

function Peer() {
  const s = status.value;
  if (!s) return null;
  const reset = async () => {
    const ok = await confirmAction({
      title: t('zigbee.peer_reset_confirm_title'),
      text: t('zigbee.peer_reset_confirm_text', { ip: s.peer_ip ?? '—' }),
      confirmLabel: t('zigbee.peer_reset'),
    });
    if (ok) peerFactoryReset();
  };
  return html`<${Box} title=${t('zigbee.peer')}>
    <div class="form">
      <p class="field-hint">${s.peer_ip ? t('zigbee.peer_at', { ip: s.peer_ip }) : t('zigbee.no_peer')}</p>
      <div class="form-actions">
        <${Button} id="peer-join" onClick=${peerPermitJoin} busyKey="steer_peer">${t('zigbee.peer_join')}<//>
        <${Result} rkey="steer_peer" />
      </div>
      <div class="form-actions">
        <${Button} id="peer-reset" kind="destructive" onClick=${reset} busyKey="reset_peer">${t('zigbee.peer_reset')}<//>
        <${Result} rkey="reset_peer" />
      </div>
    </div>
  <//>`;
}

export function Zigbee() {
  return html`<div class="view-grid">
    <div class="col"><${SelectedUnits} /><${ResultsTable} /></div>
    <div class="col"><${Peer} /></div>
  </div>`;
}
