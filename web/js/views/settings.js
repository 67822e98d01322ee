// The connected unit's settings: bridge mode and Master IP, IP settings, hostname, role and
// transmit power, and the maintenance actions. Values are checked with the application's
// own rules before they are sent; destructive actions ask first; each result is shown next
// to its control, with the value the unit read back or the numbered error as given.
import { useState } from 'preact/hooks';
import { html, Box, Button, Field, Result } from './common.js';
import { t } from '../i18n.js';
import {
  checkBridgeModeForm, checkHostname, checkNetworkForm, checkTxPower, MAX_HOSTNAME_CHARS,
} from '../validate.js';
import { useApp } from './context.js';

// A form's values: the user's edits while the unit's own values stay as they were; once
// those change (a save read back, a factory reset, another unit), or a change of the form's
// control was acknowledged (its result `done`), the form shows what the unit holds, also
// when the unit kept its old value.
function useUnitForm(fromUnit, done = null) {
  const key = JSON.stringify(fromUnit);
  const [draft, setDraft] = useState({ key, done, form: fromUnit });
  const form = draft.key === key && draft.done === done ? draft.form : fromUnit;
  return [form, (next) => setDraft({ key, done, form: next })];
}

// The result of a control's last change that the unit acknowledged, or null.
function acknowledged(results, rkey) {
  const r = results.value[rkey];
  return r && (r.ok || r.warn) ? r : null;
}

function RecoveryNote({ show }) {
  return show ? html`<p class="note">${t('settings.unavailable_recovery')}</p>` : null;
}

function BridgeMode() {
  const { config, results, isRecovery, saveBridgeMode } = useApp();
  const cfg = config.value;
  const [form, setForm] = useUnitForm({
    mode: cfg?.mode === 1 ? 1 : 0,
    target_ip: cfg?.target_ip ?? '',
    auto_discover: cfg ? !!cfg.auto_discover && cfg.mode === 1 : false,
  }, acknowledged(results, 'bridge_mode'));
  const [tried, setTried] = useState(false);
  const problems = checkBridgeModeForm(form);
  const locked = isRecovery.value;
  const save = () => {
    setTried(true);
    if (Object.keys(problems).length === 0) saveBridgeMode(form);
  };
  return html`<${Box} title=${t('settings.bridge_mode')}>
    <div class="form">
      <${RecoveryNote} show=${locked} />
      <fieldset class="segmented" disabled=${locked}>
        <legend class="field-label">${t('settings.mode')}</legend>
        ${[0, 1].map((m) => html`<label class=${form.mode === m ? 'on' : ''}>
          <input type="radio" name="bridge-mode" value=${m} checked=${form.mode === m}
            onChange=${() => setForm({ ...form, mode: m, auto_discover: m === 1 && form.auto_discover })} />
          ${t(m === 1 ? 'mode.REMOTE' : 'mode.MASTER')}</label>`)}
      </fieldset>
      <p class="field-hint">${t(form.mode === 1 ? 'settings.mode_remote_hint' : 'settings.mode_master_hint')}</p>
      ${form.mode === 1 ? html`
        <label class="check"><input type="checkbox" id="auto-discover" checked=${form.auto_discover} disabled=${locked}
          onChange=${(e) => setForm({ ...form, auto_discover: e.currentTarget.checked })} />
          ${t('settings.auto_discover')}</label>
        <${Field} id="master-ip" label=${t('settings.master_ip')} error=${tried && problems.target_ip ? t(problems.target_ip) : null}>
          <input id="master-ip" class="mono" value=${form.target_ip} disabled=${locked || form.auto_discover}
            onInput=${(e) => setForm({ ...form, target_ip: e.currentTarget.value })} spellcheck="false" />
        <//>` : null}
      <div class="form-actions">
        <${Button} id="save-mode" kind="suggested" onClick=${save} busyKey="bridge_mode" disabled=${locked}>${t('common.save')}<//>
        <${Result} rkey="bridge_mode" />
      </div>
    </div>
  <//>`;
}

function Network() {
  const { status, results, saveNetwork, confirmAction } = useApp();
  const s = status.value;
  const [form, setForm] = useUnitForm({
    mode: s?.ip_mode_name === 'STATIC' ? 'STATIC' : 'DHCP',
    ip: s?.ip_mode_name === 'STATIC' ? s.ip_address ?? '' : '',
    netmask: s?.ip_mode_name === 'STATIC' ? s.netmask ?? '' : '',
    gateway: s?.ip_mode_name === 'STATIC' ? s.gateway ?? '' : '',
    dns: s?.ip_mode_name === 'STATIC' ? s.dns ?? '' : '',
  }, acknowledged(results, 'network'));
  const [tried, setTried] = useState(false);
  const problems = checkNetworkForm(form);
  const save = async () => {
    setTried(true);
    if (Object.keys(problems).length) return;
    const ok = await confirmAction({
      title: t('settings.network_confirm_title'),
      text: t('settings.network_confirm_text'),
      confirmLabel: t('common.apply'),
    });
    if (ok) saveNetwork(form);
  };
  const field = (name, label) => html`<${Field} id=${`net-${name}`} label=${label}
      error=${tried && problems[name] ? t(problems[name]) : null}>
    <input id=${`net-${name}`} class="mono" value=${form[name]} spellcheck="false"
      onInput=${(e) => setForm({ ...form, [name]: e.currentTarget.value })} />
  <//>`;
  return html`<${Box} title=${t('settings.ip_settings')}>
    <div class="form">
      <fieldset class="segmented">
        <legend class="field-label">${t('settings.addressing')}</legend>
        ${['DHCP', 'STATIC'].map((m) => html`<label class=${form.mode === m ? 'on' : ''}>
          <input type="radio" name="ip-mode" value=${m} checked=${form.mode === m}
            onChange=${() => setForm({ ...form, mode: m })} />${t(`ipmode.${m}`)}</label>`)}
      </fieldset>
      <div class="field-grid">
        ${field('ip', t('overview.address'))}
        ${field('netmask', t('overview.netmask'))}
        ${field('gateway', t('overview.gateway'))}
        ${field('dns', t('overview.dns'))}
      </div>
      <div class="form-actions">
        <${Button} id="save-network" kind="suggested" onClick=${save} busyKey="network">${t('common.apply')}<//>
        <${Result} rkey="network" />
      </div>
    </div>
  <//>`;
}

function Hostname() {
  const { status, results, isRecovery, saveHostname } = useApp();
  const [name, setName] = useUnitForm(status.value?.hostname ?? '', acknowledged(results, 'hostname'));
  const problem = checkHostname(name);
  const locked = isRecovery.value;
  return html`<${Box} title=${t('overview.hostname')}>
    <div class="form">
      <${RecoveryNote} show=${locked} />
      <${Field} id="hostname" label=${t('settings.hostname_label', { max: MAX_HOSTNAME_CHARS })}
          error=${problem ? t(problem, { max: MAX_HOSTNAME_CHARS }) : null}>
        <input id="hostname" value=${name} disabled=${locked} spellcheck="false"
          onInput=${(e) => setName(e.currentTarget.value)} />
      <//>
      <div class="form-actions">
        <${Button} id="save-hostname" kind="suggested" busyKey="hostname" disabled=${locked || !!problem}
          onClick=${() => saveHostname(name)}>${t('common.save')}<//>
        <${Result} rkey="hostname" />
      </div>
    </div>
  <//>`;
}

function RoleAndPower() {
  const { status, results, isRecovery, saveRole, saveTxPower, confirmAction } = useApp();
  const s = status.value;
  const [role, setRole] = useUnitForm(s?.active_role === 1 ? 1 : 0, acknowledged(results, 'role'));
  const [power, setPower] = useUnitForm(String(s?.tx_power_dbm ?? 0), acknowledged(results, 'tx_power'));
  const powerProblem = checkTxPower(power);
  const locked = isRecovery.value;
  const applyRole = async () => {
    const ok = await confirmAction({
      title: t('settings.role_confirm_title'),
      text: t('settings.role_confirm_text', { role: t(role === 1 ? 'role.ROUTER' : 'role.COORDINATOR') }),
      confirmLabel: t('common.apply'),
    });
    if (ok) saveRole(role);
  };
  return html`<${Box} title=${t('settings.radio')}>
    <div class="form">
      <${RecoveryNote} show=${locked} />
      <fieldset class="segmented" disabled=${locked}>
        <legend class="field-label">${t('overview.role')}</legend>
        ${[0, 1].map((r) => html`<label class=${role === r ? 'on' : ''}>
          <input type="radio" name="role" value=${r} checked=${role === r} onChange=${() => setRole(r)} />
          ${t(r === 1 ? 'role.ROUTER' : 'role.COORDINATOR')}</label>`)}
      </fieldset>
      <div class="form-actions">
        <${Button} id="save-role" onClick=${applyRole} busyKey="role" disabled=${locked}>${t('settings.apply_role')}<//>
        <${Result} rkey="role" />
      </div>
      <${Field} id="tx-power" label=${t('settings.tx_power_label')} error=${powerProblem ? t(powerProblem) : null}>
        <input id="tx-power" type="number" min="-30" max="30" step="1" value=${power} disabled=${locked}
          onInput=${(e) => setPower(e.currentTarget.value)} />
      <//>
      <div class="form-actions">
        <${Button} id="save-tx-power" onClick=${() => saveTxPower(Number(power))} busyKey="tx_power"
          disabled=${locked || !!powerProblem}>${t('settings.apply_tx_power')}<//>
        <${Result} rkey="tx_power" />
      </div>
    </div>
  <//>`;
}

function Maintenance() {
  const { isRecovery, pingUnit, restartUnit, clearMasterIp, factoryReset, confirmAction } = useApp();
  const locked = isRecovery.value;
  const ask = (title, text, label, action) => async () => {
    if (await confirmAction({ title: t(title), text: t(text), confirmLabel: t(label) })) action();
  };
  const item = (id, rkey, label, hint, button) => html`<div class="action-row">
    <div class="action-text"><strong>${label}</strong><span class="field-hint">${hint}</span><${Result} rkey=${rkey} /></div>
    ${button}
  </div>`;
  return html`<${Box} title=${t('settings.maintenance')}>
    ${item('ping', 'ping', t('settings.ping'), t('settings.ping_hint'),
      html`<${Button} id="ping" onClick=${pingUnit} busyKey="ping">${t('settings.ping_action')}<//>`)}
    ${item('restart', 'restart', t('settings.restart'), t('settings.restart_hint'),
      html`<${Button} id="restart" onClick=${ask('settings.restart_confirm_title', 'settings.restart_confirm_text', 'settings.restart_action', restartUnit)} busyKey="restart">${t('settings.restart_action')}<//>`)}
    ${item('reset_target', 'reset_target', t('settings.clear_master'), locked ? t('settings.unavailable_recovery') : t('settings.clear_master_hint'),
      html`<${Button} id="clear-master" kind="destructive" disabled=${locked} busyKey="reset_target"
        onClick=${ask('settings.clear_master_confirm_title', 'settings.clear_master_confirm_text', 'settings.clear_master_action', clearMasterIp)}>${t('settings.clear_master_action')}<//>`)}
    ${item('reset_nvram', 'reset_nvram', t('settings.factory_reset'), t('settings.factory_reset_hint'),
      html`<${Button} id="factory-reset" kind="destructive" busyKey="reset_nvram"
        onClick=${ask('settings.factory_reset_confirm_title', 'settings.factory_reset_confirm_text', 'settings.factory_reset_action', factoryReset)}>${t('settings.factory_reset_action')}<//>`)}
  <//>`;
}

export function Settings() {
  const { status } = useApp();
  if (!status.value) return null;
  return html`<div class="view-grid">
    <div class="col"><${BridgeMode} /><${Hostname} /><${RoleAndPower} /></div>
    <div class="col"><${Network} /><${Maintenance} /></div>
  </div>`;
}
