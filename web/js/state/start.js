// The page's start: what the application holds when the page loads (settings, language,
// saved and cached units, the log so far, a connection, an update or a restart still running),
// the catch-up after a lost event stream, the start-up scan, and the language chosen.
import { batch, signal } from '@preact/signals';
import { DEFAULT_LANGUAGE, message, setLanguage } from '../i18n.js';

export function createStart(app, ctx) {
  const { call } = ctx;
  const appInfo = signal(null);
  const view = signal('overview');

  async function loadStart() {
    // What the answers below say about the connection is stale once the page connected,
    // disconnected or saw the connection drop (a restart's result) while it waited for them.
    const linkAtStart = ctx.link;
    const [settings, info, savedRes, net, cached, history, statusNow, otaNow, restartNow] = await Promise.all([
      call('get_ui_settings').catch(() => null),
      call('get_app_info').catch(() => null),
      call('get_saved_devices').catch((e) => ({ success: false, error: e.message })),
      call('get_local_network').catch((e) => ({ success: false, error: e.message })),
      call('get_cached_devices').catch(() => []),
      call('get_logs').catch(() => null),
      // A reloaded page finds the application possibly still connected, or updating.
      call('get_status').catch(() => null),
      call('get_ota_progress').catch(() => null),
      // A restart may have run on, or ended, while no page listened.
      call('get_restart_status').catch(() => null),
      app.scanTargets.load(),
    ]);
    batch(() => {
      setLanguage(settings?.success ? settings.language : DEFAULT_LANGUAGE);
      appInfo.value = info;
      app.applySaved(savedRes);
      app.localNetwork.value = net;
      const manual = app.manual;
      if (net?.success && manual.value.host === '') {
        manual.value = { ...manual.value, host: net.ip_prefix };
      }
      if (Array.isArray(cached) && cached.length) app.mergeDiscovered(cached);
      if (history?.success) app.takeLogHistory(history.logs);
      if (statusNow?.success && app.connection.value.state === 'idle' && ctx.link === linkAtStart) {
        app.adoptConnection(statusNow.status);
      }
      if (otaNow?.in_progress && !app.ota.value) app.adoptUpdate(otaNow, statusNow?.status?.firmware_version ?? '');
    });
    app.followRestart(restartNow);
  }

  // The page functions the application calls on each load: startApp runs at every opening of
  // the event stream, and the browser window opens it again after a lost stream. Only the
  // first call of a page loads it; a later one only catches up on what the stream may have
  // missed meanwhile (the results of a restart and an update), and keeps the log lines with
  // the times they came at.
  let started = false;
  function startPage() {
    if (!started) {
      started = true;
      return loadStart();
    }
    return catchUp();
  }
  async function catchUp() {
    const [otaNow, restartNow] = await Promise.all([
      call('get_ota_progress').catch(() => null),
      call('get_restart_status').catch(() => null),
    ]);
    const o = app.ota.value;
    if (o?.in_progress && otaNow && (otaNow.state !== o.state || otaNow.percent !== o.percent || otaNow.complete)) {
      app.onOtaProgress(otaNow);
    }
    app.followRestart(restartNow);
  }
  // The scan the application asks for with the start-up script runs once per page.
  let startupScanned = false;
  function startupScan() {
    if (startupScanned) return Promise.resolve();
    startupScanned = true;
    return app.scanDevices();
  }

  async function chooseLanguage(code) {
    const r = await call('set_language', code).catch((e) => ({ success: false, error: e.message }));
    if (r.success) {
      setLanguage(r.language);
      app.toast(message('settings.language_saved'));
    } else {
      app.toast(r.error, false);
    }
    return r;
  }

  return { appInfo, view, loadStart, startPage, startupScan, chooseLanguage };
}
