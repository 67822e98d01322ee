// Zigbee network actions: join or leave on the units ticked in the sidebar, with one result
// per unit, and permit-join or factory reset of the connected unit's tunnel peer.
import { html, Box, Button, ErrorHelp, Result, Badge } from './common.js';
import { t } from '../i18n.js';
import { unitKey } from '../state/units.js';
import { useApp } from './context.js';

// A unit as a row names it: the hostname it last reported, and its address.
function UnitLabel({ name, ip, port }) {
  return html`${name ? html`<span class="unit-label-name">${name}</span> ` : null}<span class="mono">${ip}:${port}</span>`;
}

function SelectedUnits() {
  const { selectedTargets, discovered, reported, zigbeeAction, confirmAction } = useApp();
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
          <${UnitLabel} name=${reported.value[unitKey(x)]?.hostname} ip=${x.ip} port=${x.port} />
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

// One row per unit of the run, filled in as each unit's turn comes and ends.
function rowText(x) {
  if (x.state === 'err') return String(x.error);
  if (x.state === 'ok') return t('zigbee.unit_ok');
  return x.state === 'running' ? t('zigbee.unit_running') : t('zigbee.unit_waiting');
}

function ResultsTable() {
  const { zigbeeResults } = useApp();
  const r = zigbeeResults.value;
  if (!r) return null;
  const summary = r.error ?? (r.done && r.failed ? t('zigbee.some_failed', { failed: r.failed, count: r.rows.length }) : null);
  return html`<${Box} title=${t('zigbee.results', { action: t(r.action === 'join' ? 'zigbee.join' : 'zigbee.leave') })}>
    ${summary ? html`<p class="result pad err" id="zigbee-error">${summary}${r.error ? html`<${ErrorHelp} text=${r.error} />` : null}</p>` : null}
    ${r.rows.length
      ? html`<div class="table-wrap" tabindex="0"><table class="table" id="zigbee-results">
          <thead><tr><th scope="col">${t('zigbee.unit')}</th><th scope="col">${t('zigbee.outcome')}</th></tr></thead>
          <tbody>${r.rows.map((x) => html`<tr key=${`${x.ip}:${x.port}`} class=${x.state} data-state=${x.state}>
            <td><${UnitLabel} name=${x.name} ip=${x.ip} port=${x.port} /></td>
            <td class="wrap">${rowText(x)}${x.state === 'err' ? html`<${ErrorHelp} text=${x.error} />` : null}</td>
          </tr>`)}</tbody></table></div>`
      : null}
  <//>`;
}

function Peer() {
  const { status, peerFactoryReset, peerPermitJoin, confirmAction } = useApp();
  const s = status.value;
  if (!s) return null;
  // Without a tunnel peer the peer commands cannot be sent; the hint above says so.
  const noPeer = !s.peer_ip;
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
      <p class="field-hint" id="peer-hint">${s.peer_ip ? t('zigbee.peer_at', { ip: s.peer_ip }) : t('zigbee.no_peer')}</p>
      <div class="form-actions">
        <${Button} id="peer-join" onClick=${peerPermitJoin} busyKey="steer_peer" disabled=${noPeer} title=${noPeer ? t('zigbee.no_peer') : null}>${t('zigbee.peer_join')}<//>
        <${Result} rkey="steer_peer" />
      </div>
      <div class="form-actions">
        <${Button} id="peer-reset" kind="destructive" onClick=${reset} busyKey="reset_peer" disabled=${noPeer} title=${noPeer ? t('zigbee.no_peer') : null}>${t('zigbee.peer_reset')}<//>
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
