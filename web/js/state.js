// The page's state, held in signals outside the components, and the actions that change it.
// Every action calls the application through the transport module and keeps the result
// (success with the value read back, or the numbered error as given) next to what caused it.
import { batch, computed, signal } from '@preact/signals';
import { call } from './transport.js';
import { DEFAULT_LANGUAGE, setLanguage, t } from './i18n.js';
import { LogBuffer } from './logbuffer.js';
import { isValidTarget, parseIPv4 } from './validate.js';

export const SCAN_SECONDS = 4.0;
export const TELEMETRY_PERIOD_MS = 2000;
// Telemetry kept for the plots: the last 5 minutes at one sample per period.
export const HISTORY_SAMPLES = (5 * 60 * 1000) / TELEMETRY_PERIOD_MS;
// How long to wait for a unit that reboots (restart or firmware update) to answer again.
// Tests shorten these.
export const rebootTiming = { firstTryMs: 3000, retryMs: 2000, limitMs: 90000 };

export const appInfo = signal(null);
export const view = signal('overview');

// Units in the sidebar.
export const scan = signal({ running: false, startedAt: 0, error: null });
export const discovered = signal([]); // discovered unit objects, newest scan merged in
export const saved = signal([]);
export const savedError = signal(null);
export const localNetwork = signal(null);
export const manual = signal({ host: '', port: '6601' });
// Units ticked for Zigbee actions, as "ip:port" keys.
export const selection = signal(new Set());

// The connection.
export const connection = signal({ state: 'idle', host: '', port: 6601, error: null });
export const status = signal(null);
export const config = signal(null);
export const configError = signal(null);
export const telemetry = signal(null);
export const telemetryError = signal(null);
export const telemetryHistory = signal({ t: [], cpu: [], heap: [], temp: [] });
export const autoRefresh = signal(true);

// Results shown next to the control that caused them: key -> { ok, text }.
export const results = signal({});
export const busy = signal({});
export const toasts = signal([]);

export const zigbeeResults = signal(null);
export const firmware = signal({ channel: 'stable', list: null, error: null, loading: false });
export const localFile = signal(null);
export const ota = signal(null);
// After an update or restart: { reason: 'update'|'restart', phase: 'waiting'|'back'|'lost', ... }
export const reboot = signal(null);

export const logs = new LogBuffer();
export const logVersion = signal(0); // bumped once per frame when lines arrived
export const logPaused = signal(false);
export const logFilter = signal('');

export const isConnected = computed(() => connection.value.state === 'connected');
export const isRecovery = computed(() => !!status.value?.is_recovery);

export function unitKey(u) {
  return `${u.ip}:${u.port ?? u.config_port ?? 6601}`;
}

// ---- results and toasts -------------------------------------------------------------

let toastId = 0;
export function toast(text, ok = true, ms = 5000) {
  const id = ++toastId;
  toasts.value = [...toasts.value, { id, text, ok }];
  // Failures stay longer. (unref: a pending toast must not keep a test process alive.)
  setTimeout(() => dismissToast(id), ok ? ms : ms * 2)?.unref?.();
}
export function dismissToast(id) {
  toasts.value = toasts.value.filter((x) => x.id !== id);
}

function setResult(key, ok, text) {
  results.value = { ...results.value, [key]: { ok, text } };
  toast(text, ok);
}

export function clearResult(key) {
  if (!(key in results.value)) return;
  const next = { ...results.value };
  delete next[key];
  results.value = next;
}

function setBusy(key, on) {
  busy.value = { ...busy.value, [key]: on };
}

// Runs one operation for a control: marks it busy, and shows the outcome next to it. The
// success text comes from describe(result); a failure shows the application's own text.
async function runAction(key, method, args, describe) {
  setBusy(key, true);
  try {
    const r = await call(method, ...args);
    if (r && r.success) setResult(key, true, describe(r));
    else setResult(key, false, r?.error ?? t('error.unknown'));
    return r;
  } catch (e) {
    setResult(key, false, e.message);
    return null;
  } finally {
    setBusy(key, false);
  }
}

// ---- start-up ---------------------------------------------------------------------

export async function loadStart() {
  const [settings, info, savedRes, net, cached, history, statusNow, otaNow] = await Promise.all([
    call('get_ui_settings').catch(() => null),
    call('get_app_info').catch(() => null),
    call('get_saved_devices').catch((e) => ({ success: false, error: e.message })),
    call('get_local_network').catch((e) => ({ success: false, error: e.message })),
    call('get_cached_devices').catch(() => []),
    call('get_logs').catch(() => null),
    // A reloaded page finds the application possibly still connected, or updating.
    call('get_status').catch(() => null),
    call('get_ota_progress').catch(() => null),
  ]);
  batch(() => {
    setLanguage(settings?.success ? settings.language : DEFAULT_LANGUAGE);
    appInfo.value = info;
    applySaved(savedRes);
    localNetwork.value = net;
    if (net?.success && manual.value.host === '') {
      manual.value = { ...manual.value, host: net.ip_prefix };
    }
    if (Array.isArray(cached) && cached.length) mergeDiscovered(cached);
    if (history?.success) takeLogHistory(history.logs);
    if (statusNow?.success && connection.value.state === 'idle') adoptConnection(statusNow.status);
    if (otaNow?.in_progress && !ota.value) {
      ota.value = otaNow;
      const c = connection.value;
      reboot.value = { reason: 'update', phase: 'flashing', host: c.host, port: c.port, before: statusNow?.status?.firmware_version ?? '' };
    }
  });
}

// The application is connected but the page does not know to which unit (it was loaded
// again): the saved units name the address it was reached at, found by the unit's MAC.
function adoptConnection(s) {
  const mac = s.ethernet_mac;
  const entry = saved.value.find((d) => mac && d.mac === mac) ?? saved.value.find((d) => d.ip === s.ip_address);
  if (!entry) return;
  connection.value = { state: 'connected', host: entry.ip, port: entry.port ?? 6601, error: null };
  status.value = s;
  telemetryHistory.value = { t: [], cpu: [], heap: [], temp: [] };
  refreshConfig();
  refreshTelemetry();
  startTelemetry();
}

function applySaved(r) {
  if (r?.success) {
    saved.value = r.devices;
    savedError.value = null;
  } else {
    savedError.value = r?.error ?? null;
  }
}

export async function chooseLanguage(code) {
  const r = await call('set_language', code).catch((e) => ({ success: false, error: e.message }));
  if (r.success) {
    setLanguage(r.language);
    toast(t('settings.language_saved'));
  } else {
    toast(r.error, false);
  }
  return r;
}

// ---- discovery --------------------------------------------------------------------

// The units found, one per address, in address order, so the list keeps its order
// however the answers of a scan arrive.
function mergeDiscovered(list) {
  const byIp = new Map(discovered.value.map((d) => [d.ip, d]));
  for (const d of list) byIp.set(d.ip, d);
  const order = (ip) => parseIPv4(ip ?? '')?.reduce((n, b) => n * 256 + b, 0) ?? Infinity;
  discovered.value = [...byIp.values()].sort((x, y) => order(x.ip) - order(y.ip));
}

export async function scanDevices() {
  if (scan.value.running) return;
  scan.value = { running: true, startedAt: Date.now(), error: null };
  try {
    const list = await call('discover_devices', SCAN_SECONDS);
    mergeDiscovered(Array.isArray(list) ? list : []);
    scan.value = { running: false, startedAt: 0, error: null, last: list.length };
  } catch (e) {
    scan.value = { running: false, startedAt: 0, error: e.message };
  }
}

export function toggleSelected(key) {
  const next = new Set(selection.value);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  selection.value = next;
}

export async function forgetSaved(ip) {
  const r = await call('forget_device', ip).catch((e) => ({ success: false, error: e.message }));
  if (r.success) {
    saved.value = r.devices;
    toast(t('units.forgotten', { ip }));
  } else {
    toast(r.error, false);
  }
}

// ---- connection -------------------------------------------------------------------

let telemetryTimer = null;

export async function connect(host, port = 6601, { quiet = false } = {}) {
  const previous = connection.value;
  connection.value = { state: 'connecting', host, port, error: null };
  let r;
  try {
    r = await call('connect_bridge', host, port);
  } catch (e) {
    r = { success: false, error: e.message };
  }
  if (!r.success) {
    if (!quiet) toast(r.error, false);
    // A failed attempt at another unit leaves the application's connection as it was; one
    // at the connected unit itself has already closed that connection.
    const other = previous.host !== host || previous.port !== port;
    if (previous.state === 'connected' && other) {
      connection.value = previous;
    } else {
      if (previous.state === 'connected') connectionDropped();
      connection.value = { state: 'idle', host, port, error: quiet ? null : r.error };
    }
    return r;
  }
  batch(() => {
    connection.value = { state: 'connected', host: r.host, port: r.port, error: null };
    status.value = r.status;
    config.value = r.config;
    configError.value = null;
    telemetry.value = r.telemetry;
    telemetryError.value = null;
    telemetryHistory.value = { t: [], cpu: [], heap: [], temp: [] };
    if (r.telemetry) addSample(r.telemetry);
    results.value = {};
    zigbeeResults.value = null;
    firmware.value = { channel: firmware.value.channel, list: null, error: null, loading: false };
    localFile.value = null;
  });
  startTelemetry();
  call('get_saved_devices').then(applySaved, () => {});
  return r;
}

export async function disconnect() {
  stopTelemetry();
  await call('disconnect_bridge').catch(() => {});
  batch(() => {
    connection.value = { state: 'idle', host: '', port: 6601, error: null };
    status.value = null;
    config.value = null;
    telemetry.value = null;
  });
}

// The connection ended on the application's side (restart or update): no more queries.
function connectionDropped() {
  stopTelemetry();
  connection.value = { ...connection.value, state: 'idle' };
}

function addSample(tm) {
  const h = telemetryHistory.value;
  const keep = (arr, v) => [...arr.slice(-(HISTORY_SAMPLES - 1)), v];
  telemetryHistory.value = {
    t: keep(h.t, Date.now() / 1000),
    cpu: keep(h.cpu, tm.cpu_total_percent),
    heap: keep(h.heap, tm.heap_used),
    temp: keep(h.temp, tm.mcu_temperature_c),
  };
}

export async function refreshTelemetry() {
  if (!isConnected.value) return;
  const r = await call('get_telemetry').catch((e) => ({ success: false, error: e.message }));
  if (!isConnected.value) return;
  if (r.success) {
    batch(() => {
      telemetry.value = r.telemetry;
      telemetryError.value = null;
      addSample(r.telemetry);
    });
  } else {
    telemetryError.value = r.error;
  }
}

export async function refreshStatus() {
  const r = await call('get_status').catch((e) => ({ success: false, error: e.message }));
  if (r.success) status.value = r.status;
  else toast(r.error, false);
  return r;
}

export async function refreshConfig() {
  if (isRecovery.value) return;
  const r = await call('get_config').catch((e) => ({ success: false, error: e.message }));
  if (r.success) {
    config.value = r.config;
    configError.value = null;
  } else {
    configError.value = r.error;
  }
}

let statusTick = 0;
function startTelemetry() {
  stopTelemetry();
  telemetryTimer = setInterval(async () => {
    if (!autoRefresh.value || !isConnected.value) return;
    if (telemetryTimer.busy) return; // the previous round has not come back yet
    telemetryTimer.busy = true;
    try {
      await refreshTelemetry();
      // The status changes less often; read it every fifth round.
      if (++statusTick % 5 === 0 && isConnected.value) {
        const r = await call('get_status').catch(() => null);
        if (r?.success && isConnected.value) status.value = r.status;
      }
    } finally {
      if (telemetryTimer) telemetryTimer.busy = false;
    }
  }, TELEMETRY_PERIOD_MS);
}
function stopTelemetry() {
  if (telemetryTimer) clearInterval(telemetryTimer);
  telemetryTimer = null;
}

// ---- settings -----------------------------------------------------------------------

export function saveBridgeMode(form) {
  const targetIp = form.mode === 1 && !form.auto_discover ? form.target_ip : form.target_ip || null;
  return runAction('bridge_mode', 'save_config', [form.mode, targetIp, form.auto_discover], (r) => {
    if (r.config) config.value = r.config;
    return r.config
      ? t('settings.mode_saved', {
          mode: r.config.bridge_mode_name,
          target: r.config.target_ip ?? t('settings.auto_discover'),
        })
      : t('settings.saved_no_readback');
  });
}

export function saveNetwork(form) {
  const opt = (v) => (v === '' ? null : v);
  return runAction(
    'network',
    'set_network_config',
    [form.mode, opt(form.ip), opt(form.netmask), opt(form.gateway), opt(form.dns), null],
    (r) => t('settings.network_saved', { mode: r.ip_mode, ip: r.ip ?? t('settings.dhcp_address') }),
  );
}

export function saveHostname(name) {
  return runAction('hostname', 'set_hostname', [name], (r) => {
    refreshStatus();
    return t('settings.hostname_saved', { hostname: r.hostname });
  });
}

export function saveRole(role) {
  return runAction('role', 'set_role', [role], (r) => {
    if (r.status) status.value = r.status;
    return r.status
      ? t('settings.role_saved', { role: r.status.role_name })
      : t('settings.saved_no_readback');
  });
}

export function saveTxPower(dbm) {
  return runAction('tx_power', 'set_tx_power', [dbm], () => {
    refreshStatus();
    return t('settings.tx_power_saved', { dbm });
  });
}

export function clearMasterIp() {
  return runAction('reset_target', 'reset_target', [], () => {
    refreshConfig();
    return t('settings.master_cleared');
  });
}

export function factoryReset() {
  return runAction('reset_nvram', 'reset_nvram', [], () => t('settings.factory_reset_done'));
}

export function pingUnit() {
  return runAction('ping', 'ping', [], () => t('settings.ping_sent'));
}

export async function restartUnit() {
  const { host, port } = connection.value;
  // Noted before the call: the result can reach the page before the call's own answer.
  reboot.value = { reason: 'restart', phase: 'restarting', host, port };
  const r = await runAction('restart', 'restart', [], () => t('settings.restart_pending'));
  if (!r?.success && reboot.value?.phase === 'restarting') reboot.value = null;
  return r;
}

export async function onRestartComplete(state) {
  if (state.success) {
    toast(t('restart.acknowledged'));
    if (!state.disconnected) return;
    connectionDropped();
    const noted = reboot.value?.reason === 'restart' ? reboot.value : null;
    await waitForUnit(noted?.host ?? state.host, noted?.port ?? connection.value.port, 'restart');
  } else {
    reboot.value = null;
    setResult('restart', false, state.error);
  }
}

// ---- Zigbee ------------------------------------------------------------------------

// The selected units as targets of a network action, from the sidebar's lists.
export const selectedTargets = computed(() => {
  const all = new Map();
  for (const d of saved.value) all.set(unitKey(d), { ip: d.ip, port: d.port ?? 6601 });
  for (const d of discovered.value) all.set(unitKey({ ip: d.ip, port: d.config_port }), { ip: d.ip, port: d.config_port });
  return [...selection.value].map((k) => all.get(k)).filter(isValidTarget);
});

export async function zigbeeAction(action) {
  const targets = selectedTargets.value;
  setBusy('zigbee', true);
  try {
    const r = await call('zigbee_network_action', action, targets);
    zigbeeResults.value = { action, ...r };
    toast(r.success ? t('zigbee.all_done', { count: targets.length }) : r.error, r.success);
  } catch (e) {
    zigbeeResults.value = { action, success: false, error: e.message };
    toast(e.message, false);
  } finally {
    setBusy('zigbee', false);
  }
}

export function peerPermitJoin() {
  return runAction('steer_peer', 'steer_peer', [], (r) => t('zigbee.peer_join_done', { ip: r.peer_ip }));
}

export function peerFactoryReset() {
  return runAction('reset_peer', 'reset_peer_nvram', [], (r) => t('zigbee.peer_reset_done', { ip: r.peer_ip }));
}

// ---- firmware ----------------------------------------------------------------------

export async function checkFirmware(channel) {
  firmware.value = { channel, list: null, error: null, loading: true };
  const r = await call('check_firmware_update', channel).catch((e) => ({ success: false, error: e.message }));
  firmware.value = { channel, list: r.success ? r.firmwares : null, error: r.success ? null : r.error, loading: false };
}

export async function pickLocalFile() {
  const r = await call('select_local_firmware_file').catch((e) => ({ success: false, error: e.message }));
  if (r.success) {
    localFile.value = r;
    clearResult('firmware_file');
  } else if (!r.cancelled) {
    setResult('firmware_file', false, r.error);
  }
}

export async function startFlash(source) {
  const args =
    source.type === 'local'
      ? ['local', source.file_path, 'stable', '']
      : ['online', '', firmware.value.channel, source.link];
  const host = connection.value.host;
  const port = connection.value.port;
  const before = status.value?.firmware_version ?? '';
  ota.value = { in_progress: true, state: 'PREPARING', stage: 'Starting firmware flash...', percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false };
  reboot.value = { reason: 'update', phase: 'flashing', host, port, before, expected: source.version ?? null };
  const r = await call('start_firmware_flash', ...args).catch((e) => ({ success: false, error: e.message }));
  if (!r.success) {
    ota.value = null;
    reboot.value = null;
    setResult('firmware', false, r.error);
  } else {
    clearResult('firmware');
  }
  return r;
}

export async function onOtaProgress(state) {
  ota.value = state;
  if (state.state === 'ERROR') {
    reboot.value = null;
    setResult('firmware', false, state.error);
  } else if (state.complete && reboot.value?.reason === 'update' && reboot.value.phase === 'flashing') {
    connectionDropped();
    await waitForUnit(reboot.value.host, reboot.value.port, 'update');
  }
}

// Waits for a unit that reboots to answer again, reconnects, and keeps what it now reports
// (running version, boot reason) as the proof that the restart or update took place.
export async function waitForUnit(host, port, reason) {
  const { firstTryMs: first, retryMs: retry, limitMs: limit } = rebootTiming;
  const started = Date.now();
  reboot.value = { ...reboot.value, reason, phase: 'waiting', host, port, startedAt: started };
  await sleep(first);
  while (Date.now() - started < limit) {
    const r = await connect(host, port, { quiet: true });
    if (r.success) {
      const s = status.value;
      reboot.value = {
        ...reboot.value,
        phase: 'back',
        version: s?.firmware_version ?? '',
        boot_reason: s?.boot_reason_name ?? '',
        installed: !!s?.is_ota_boot,
      };
      return true;
    }
    reboot.value = { ...reboot.value, lastError: r.error };
    await sleep(retry);
  }
  reboot.value = { ...reboot.value, phase: 'lost' };
  return false;
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// ---- logs ----------------------------------------------------------------------------

// A pushed line goes into the buffer at once; the view learns of new lines at the next
// frame. During a flood (the last update showed many lines) the view is updated twice a
// second instead: repainting a screenful of new text is the costly part, a reader cannot
// follow thousands of lines a second anyway, and the rest of the page stays smooth.
export const LOG_FLOOD_LINES = 20;
export const LOG_FLOOD_INTERVAL_MS = 500;
let logUpdatePending = false;
let linesSinceUpdate = 0;
let linesInLastUpdate = 0;
let lastLogUpdate = 0;
const raf = globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16));

function showNewLines() {
  logUpdatePending = false;
  linesInLastUpdate = linesSinceUpdate;
  linesSinceUpdate = 0;
  lastLogUpdate = Date.now();
  logVersion.value++;
}

export function onLogMessage(msg) {
  logs.push(String(msg?.text ?? ''), Number(msg?.timestamp) || Date.now() / 1000);
  linesSinceUpdate++;
  if (logUpdatePending) return;
  logUpdatePending = true;
  const flooding = linesInLastUpdate >= LOG_FLOOD_LINES;
  const wait = flooding ? lastLogUpdate + LOG_FLOOD_INTERVAL_MS - Date.now() : 0;
  if (wait > 0) setTimeout(() => raf(showNewLines), wait);
  else raf(showNewLines);
}

function takeLogHistory(lines) {
  logs.clear();
  const now = Date.now() / 1000;
  for (const line of lines) logs.push(line, now);
  logs.setFilter(logFilter.value);
  logVersion.value++;
}

// The application's event stream dropped lines this page did not read in time: the log
// history has them, so the view takes it again.
export async function onEventsMissed(missed) {
  if (!(Number(missed?.log_lines) > 0)) return;
  const history = await call('get_logs').catch(() => null);
  if (history?.success) batch(() => takeLogHistory(history.logs));
}

export function setLogFilter(text) {
  logFilter.value = text;
  logs.setFilter(text);
  logVersion.value++;
}

export async function clearLogs() {
  await call('clear_logs').catch(() => {});
  logs.clear();
  logs.setFilter(logFilter.value);
  logVersion.value++;
}

export function visibleLogText(format) {
  return logs.visibleLines().map((l) => `${format(l.timestamp)}  ${l.text}`).join('\n');
}

export async function copyLogs(text) {
  const r = await call('copy_to_clipboard', text).catch((e) => ({ success: false, error: e.message }));
  if (r.success) toast(t('logs.copied', { count: text === '' ? 0 : text.split('\n').length }));
  else toast(r.error, false);
}
