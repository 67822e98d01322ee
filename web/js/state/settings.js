// The connected unit's settings and maintenance actions. After a change the views show what
// the unit now holds, not what was sent: the status or configuration is read back, and a
// value other than the one asked for is a warning beside the control.
import { batch } from '@preact/signals';
import { message, t } from '../i18n.js';
import { enumName, formatDbm } from '../format.js';

export function createSettings(app) {
  async function readStatus() {
    const r = await app.ask('get_status');
    if (!r?.success) return null;
    app.status.value = r.status;
    return r.status;
  }
  async function readConfig() {
    if (app.isRecovery.value) return null;
    const r = await app.ask('get_config');
    if (!r) return null;
    if (!r.success) {
      app.configError.value = r.error;
      return null;
    }
    batch(() => {
      app.config.value = r.config;
      app.configError.value = null;
    });
    return r.config;
  }
  function readBack() {
    readStatus();
    readConfig();
  }
  // What a settings result shows: the text when the unit reports what was asked, else the
  // warning naming what it reports.
  function checked(matches, text, reported) {
    return matches ? text : { warn: message('settings.unit_reports', { value: reported }) };
  }
  // The Master a configuration names, as a message parameter worded when it is shown.
  const masterText = (cfg) => (lang) => cfg.target_ip || t('settings.master_automatic', {}, lang);

  function saveBridgeMode(form) {
    const targetIp = form.mode === 1 && !form.auto_discover ? form.target_ip : form.target_ip || null;
    const mode = form.mode === 1 ? 1 : 0;
    return app.runAction('bridge_mode', 'save_config', [form.mode, targetIp, form.auto_discover], async (r) => {
      readStatus();
      let cfg = r.config;
      if (cfg) app.config.value = cfg;
      else cfg = await readConfig();
      if (!cfg) return message('settings.saved_no_readback');
      const modeName = enumName('mode', cfg.bridge_mode_name);
      if (cfg.mode !== mode) return checked(false, '', modeName);
      const master = mode !== 1 || (form.auto_discover ? !!cfg.auto_discover : cfg.target_ip === targetIp);
      return checked(master, message('settings.mode_saved', { mode: modeName, target: masterText(cfg) }),
        (lang) => `${modeName(lang)}, ${masterText(cfg)(lang)}`);
    });
  }

  function saveNetwork(form) {
    const opt = (v) => (v === '' ? null : v);
    const asked = { ip_address: opt(form.ip), netmask: opt(form.netmask), gateway: opt(form.gateway), dns: opt(form.dns) };
    return app.runAction(
      'network',
      'set_network_config',
      [form.mode, asked.ip_address, asked.netmask, asked.gateway, asked.dns, null],
      async (r) => {
        const s = await readStatus();
        if (!s) return message('settings.saved_no_readback');
        const mode = enumName('ipmode', s.ip_mode_name);
        const ip = s.ip_address ?? ((lang) => t('settings.dhcp_address', {}, lang));
        const staticOk = r.ip_mode !== 'STATIC' || Object.entries(asked).every(([k, v]) => v === null || s[k] === v);
        return checked(s.ip_mode_name === r.ip_mode && staticOk, message('settings.network_saved', { mode, ip }),
          (lang) => `${mode(lang)}, ${typeof ip === 'function' ? ip(lang) : ip}`);
      },
    );
  }

  function saveHostname(name) {
    return app.runAction('hostname', 'set_hostname', [name], async (r) => {
      readConfig();
      const s = await readStatus();
      if (!s) return message('settings.saved_no_readback');
      return checked(s.hostname === r.hostname, message('settings.hostname_saved', { hostname: s.hostname }), s.hostname);
    });
  }

  function saveRole(role) {
    const asked = role === 1 ? 1 : 0;
    return app.runAction('role', 'set_role', [role], async (r) => {
      let s = r.status;
      if (s) app.status.value = s;
      else s = await readStatus();
      if (!s) return message('settings.saved_no_readback');
      const name = enumName('role', s.role_name);
      return checked(s.active_role === asked, message('settings.role_saved', { role: name }), name);
    });
  }

  function saveTxPower(dbm) {
    return app.runAction('tx_power', 'set_tx_power', [dbm], async () => {
      readConfig();
      const s = await readStatus();
      if (!s) return message('settings.saved_no_readback');
      const reported = (lang) => formatDbm(s.tx_power_dbm, lang);
      return checked(s.tx_power_dbm === dbm, message('settings.tx_power_saved', { dbm: reported }), reported);
    });
  }

  function clearMasterIp() {
    return app.runAction('reset_target', 'reset_target', [], async () => {
      const cfg = await readConfig();
      if (!cfg) return message('settings.saved_no_readback');
      return checked(!cfg.target_ip, message('settings.master_cleared'), masterText(cfg));
    });
  }

  function factoryReset() {
    return app.runAction('reset_nvram', 'reset_nvram', [], () => {
      readBack();
      return message('settings.factory_reset_done');
    });
  }

  function pingUnit() {
    return app.runAction('ping', 'ping', [], () => message('settings.ping_sent'));
  }

  return {
    saveBridgeMode, saveNetwork, saveHostname, saveRole, saveTxPower, clearMasterIp, factoryReset, pingUnit,
  };
}
