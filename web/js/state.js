// The page's state, held in signals outside the components, and the actions that change it.
// Every action calls the application through the transport module and keeps the result
// (success with the value read back, or the numbered error as given) next to what caused it.
// Every result belongs to the connection it was asked on, and per-unit records to their unit
// (address and MAC): what arrives for an older connection is dropped.
import { batch, computed, effect, signal } from '@preact/signals';
import { createBatchState } from './batch-state.js';
import { callOn, pageTransport } from './transport.js';
import { DEFAULT_LANGUAGE, message, setLanguage, t } from './i18n.js';
import { enumName, formatDbm } from './format.js';
import { LogBuffer } from './logbuffer.js';
import { saveTextFile } from './save-file.js';
import { isValidTarget, parseIPv4 } from './validate.js';
import { createTargets } from './targets.js';
import { createBackup } from './backup.js';

export const SCAN_SECONDS = 4.0;
export const TELEMETRY_PERIOD_MS = 2000;
// Telemetry kept for the plots: the last 5 minutes at one sample per period.
export const HISTORY_SAMPLES = (5 * 60 * 1000) / TELEMETRY_PERIOD_MS;
// How long to wait for a unit that reboots (restart or firmware update) to answer again.
export const REBOOT_TIMING = { firstTryMs: 3000, retryMs: 2000, limitMs: 90000 };

export function unitKey(u) {
  return `${u.ip}:${u.port ?? u.config_port ?? 6601}`;
}

// Runs fn every ms milliseconds; returns the function that stops it.
function every(fn, ms) {
  const id = setInterval(fn, ms);
  return () => clearInterval(id);
}

// A pushed log line goes into the buffer at once; the view learns of new lines at the next
// frame. During a flood (the last update showed many lines) the view is updated twice a
// second instead: repainting a screenful of new text is the costly part, a reader cannot
// follow thousands of lines a second anyway, and the rest of the page stays smooth.
export const LOG_FLOOD_LINES = 20;
export const LOG_FLOOD_INTERVAL_MS = 500;
const raf = globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16));
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// After a lost connection the unit is tried again after 1 s, then twice as long each time
// up to 30 s between tries.
export const RETRY_TIMING = { firstMs: 1000, maxMs: 30000 };

// Why a firmware image was refused before its transfer, as an i18n key, from the numbered
// error and the image's source: an HTML page in place of an image is a login portal's page
// when it was downloaded, and simply not an image when it is a local file.
export function firmwareReason(error, source) {
  const text = String(error ?? '');
  if (text.includes('contains HTML instead of a GBL binary')) {
    return source === 'local' ? 'firmware.reason_not_gbl' : 'firmware.reason_portal';
  }
  if (text.includes('Firmware data is empty')) return 'firmware.reason_empty';
  return null;
}

// The failures that say the unit no longer answers: no connection, connecting failed, and
// the status, configuration and telemetry queries unanswered or failed.
const CONNECTION_ERROR = /^\[Error (10[123]|20[1-6])\]/;
export function isConnectionError(text) {
  return CONNECTION_ERROR.test(String(text ?? ''));
}

// The window's session storage, which outlives a reload of the page; held in memory where
// there is none (the page's tests) or it may not be used.
function sessionStore() {
  try {
    if (globalThis.sessionStorage) return globalThis.sessionStorage;
  } catch {
    // storage refused: fall through
  }
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}
const RESTART_NOTE = 'qiro.restart';

// The page's state and actions, on the given transport (an object { call(method, args) }).
// options:
//   timing        the reboot wait's timing (REBOOT_TIMING)
//   retry         the timing of the tries at a lost unit (RETRY_TIMING)
//   pause         (ms) -> Promise, the waits between tries at a lost or rebooting unit
//   telemetryMs   the telemetry period
//   every         (fn, ms) -> stop, the telemetry timer
//   confirmLeave  (work) -> Promise<boolean>, asks before a connect or disconnect would abort
//                 a firmware transfer or a restart wait (also set with setConfirmLeave)
//   storage       where a restart running when the page goes away is noted for the page that
//                 loads next (the window's sessionStorage)
export function createAppState(transport = pageTransport, options = {}) {
  const call = (method, ...args) => callOn(transport, method, ...args);
  const rebootTiming = { ...REBOOT_TIMING, ...options.timing };
  const retryTiming = { ...RETRY_TIMING, ...options.retry };
  const pause = options.pause ?? sleep;
  let confirmLeave = options.confirmLeave ?? null;
  const telemetryMs = options.telemetryMs ?? TELEMETRY_PERIOD_MS;
  const repeat = options.every ?? every;
  const storage = options.storage ?? sessionStore();

  const appInfo = signal(null);
  const view = signal('overview');

  // Units in the sidebar.
  const scan = signal({ running: false, startedAt: 0, error: null });
  const discovered = signal([]); // discovered unit objects, newest scan merged in
  const saved = signal([]);
  const savedError = signal(null);
  const localNetwork = signal(null);
  const manual = signal({ host: '', port: '6601' });
  // Addresses, ranges and blocks beyond the local segment, scanned beside every broadcast.
  const scanTargets = createTargets(call);
  // Units ticked for Zigbee actions, as "ip:port" keys.
  const selection = signal(new Set());
  // What each unit last said of itself (hostname, model, mode, role, firmware), by "ip:port",
  // from its status and configuration read over the connection or its answer to a scan: the
  // found and saved lists show it at once.
  const reported = signal({});

  // The connection; state 'idle', 'connecting', 'connected' or 'lost' (the unit stopped
  // answering and is being tried again; its last values stay on show).
  const connection = signal({ state: 'idle', host: '', port: 6601, error: null });
  // While the connection is lost: { host, port, mac, name, error, tries }.
  const lost = signal(null);
  // Another unit (another MAC) answered at the address of a lost one:
  // { host, port, name, expected, found }.
  const otherUnit = signal(null);
  const status = signal(null);
  const config = signal(null);
  const configError = signal(null);
  const telemetry = signal(null);
  const telemetryError = signal(null);
  const telemetryHistory = signal({ t: [], cpu: [], heap: [], temp: [] });
  const autoRefresh = signal(true);

  // Results shown next to the control that caused them: key -> { ok, text }.
  const results = signal({});
  const busy = signal({});
  const toasts = signal([]);

  const zigbeeResults = signal(null);
  const firmware = signal({ channel: 'stable', list: null, error: null, loading: false });
  const localFile = signal(null);
  const ota = signal(null);
  // The last update's failure: { text (the numbered error as given), reason (an i18n key or
  // null) }; it stays in the firmware view until the next update or connect.
  const firmwareFailure = signal(null);
  // The unit the update runs on: { host, port, mac }.
  const otaUnit = signal(null);
  // After an update or restart: { reason: 'update'|'restart', phase: 'waiting'|'back'|'lost',
  // host, port, mac, ... }, for the unit at host:port with that MAC.
  const reboot = signal(null);

  const logs = new LogBuffer();
  const logVersion = signal(0); // bumped once per frame when lines arrived
  const logPaused = signal(false);
  const logFilter = signal('');

  const isConnected = computed(() => connection.value.state === 'connected');
  const isLost = computed(() => connection.value.state === 'lost');
  const isRecovery = computed(() => !!status.value?.is_recovery);

  // The unit the page shows (connected, or being reconnected to) as { host, port, mac }.
  function currentUnit() {
    const c = connection.value;
    return { host: c.host, port: c.port, mac: status.value?.ethernet_mac ?? '' };
  }
  // Whether a record noted for a unit belongs to the unit the page shows now: the same
  // address, and the same MAC once both are known.
  function isCurrentUnit(u) {
    const c = connection.value;
    if (!u || !c.host || u.host !== c.host || u.port !== c.port) return false;
    const mac = status.value?.ethernet_mac;
    return !u.mac || !mac || u.mac === mac;
  }
  // The update and reboot records of the unit shown; those of another unit are not shown.
  const unitOta = computed(() => (isCurrentUnit(otaUnit.value) ? ota.value : null));
  const unitReboot = computed(() => (isCurrentUnit(reboot.value) ? reboot.value : null));

  // The connection every asynchronous result belongs to: replaced on each connect, disconnect
  // and drop, so that an answer to a call made on an older connection is dropped.
  let link = {};
  // The running wait for a rebooting unit; a connect or disconnect by the user ends it.
  let wait = null;

  // ---- results and toasts -------------------------------------------------------------

  let toastId = 0;
  // text: the application's own text (a bridge error, shown as given) or a message, which the
  // strip words when it draws it, so a toast on show follows a language switch.
  function toast(text, ok = true, ms = 5000) {
    const id = ++toastId;
    toasts.value = [...toasts.value, { id, text, ok }];
    // Failures stay longer. (unref: a pending toast must not keep a test process alive.)
    setTimeout(() => dismissToast(id), ok ? ms : ms * 2)?.unref?.();
  }
  function dismissToast(id) {
    toasts.value = toasts.value.filter((x) => x.id !== id);
  }

  function setResult(key, ok, text) {
    // A success text stays a message, so the line beside the control follows a language
    // switch; an error is the application's own text, shown as given.
    results.value = { ...results.value, [key]: { ok, text } };
    toast(text, ok);
  }

  function clearResult(key) {
    if (!(key in results.value)) return;
    const next = { ...results.value };
    delete next[key];
    results.value = next;
  }

  function setBusy(key, on) {
    busy.value = { ...busy.value, [key]: on };
  }

  // Runs one operation for a control: marks it busy, and shows the outcome next to it. The
  // success text comes from describe(result), which may read the unit back first and returns
  // either the text or { warn } when the unit reports something other than what was asked; a
  // failure shows the application's own text.
  async function runAction(key, method, args, describe) {
    const mine = link;
    setBusy(key, true);
    try {
      const r = await call(method, ...args);
      if (link !== mine) return r; // asked of a unit the page no longer shows
      if (r && r.success) {
        const outcome = await describe(r);
        if (link !== mine) return r;
        if (outcome?.warn !== undefined) setWarning(key, outcome.warn);
        else setResult(key, true, outcome);
      } else {
        setResult(key, false, r?.error ?? message('error.unknown'));
      }
      if (r && !r.success && isConnected.value && isConnectionError(r.error)) connectionLost(r.error);
      return r;
    } catch (e) {
      if (link === mine) setResult(key, false, e.message);
      return null;
    } finally {
      setBusy(key, false);
    }
  }

  // The unit acknowledged a change but reports another value: a warning beside the control.
  function setWarning(key, text) {
    results.value = { ...results.value, [key]: { ok: false, warn: true, text } };
    toast(text, false);
  }

  // ---- start-up ---------------------------------------------------------------------

  async function loadStart() {
    // What the answers below say about the connection is stale once the page connected,
    // disconnected or saw the connection drop (a restart's result) while it waited for them.
    const linkAtStart = link;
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
      scanTargets.load(),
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
      if (statusNow?.success && connection.value.state === 'idle' && link === linkAtStart) adoptConnection(statusNow.status);
      if (otaNow?.in_progress && !ota.value) {
        ota.value = otaNow;
        otaUnit.value = currentUnit();
        reboot.value = { reason: 'update', phase: 'flashing', ...currentUnit(), before: statusNow?.status?.firmware_version ?? '' };
      }
    });
    followRestart(restartNow);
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
    const o = ota.value;
    if (o?.in_progress && otaNow && (otaNow.state !== o.state || otaNow.percent !== o.percent || otaNow.complete)) {
      onOtaProgress(otaNow);
    }
    followRestart(restartNow);
  }
  // The scan the application asks for with the start-up script runs once per page.
  let startupScanned = false;
  function startupScan() {
    if (startupScanned) return Promise.resolve();
    startupScanned = true;
    return scanDevices();
  }

  // A restart known from the application's snapshot: one still running is watched until it
  // ends; one that ended while no page listened is followed as if its result had arrived, if
  // this page (or the one before a reload) asked for it and has not seen the result yet.
  async function followRestart(state) {
    if (!state || typeof state !== 'object') return;
    const noted = storage.getItem(RESTART_NOTE);
    if (state.in_progress) {
      if (!reboot.value) {
        const unit = currentUnit();
        reboot.value = { reason: 'restart', phase: 'restarting', ...unit, host: unit.host || state.host };
      }
      const mine = reboot.value;
      const started = Date.now();
      let now = state;
      while (now?.in_progress !== false && Date.now() - started < rebootTiming.limitMs) {
        await pause(rebootTiming.retryMs);
        if (reboot.value !== mine) return; // its result came, or the user went elsewhere
        now = await call('get_restart_status').catch(() => null);
      }
      if (reboot.value === mine && now && now.in_progress === false) onRestartComplete(now);
      return;
    }
    if (state.success === null || state.success === undefined) return;
    const waiting = reboot.value?.reason === 'restart' && reboot.value.phase === 'restarting';
    if (waiting || (noted && noted === state.host)) onRestartComplete(state);
  }

  // The application is connected but the page does not know to which unit (it was loaded
  // again): the saved units name the address it was reached at, found by the unit's MAC.
  function adoptConnection(s) {
    const mac = s.ethernet_mac;
    const entry = saved.value.find((d) => mac && d.mac === mac) ?? saved.value.find((d) => d.ip === s.ip_address);
    if (!entry) return;
    link = {};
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

  async function chooseLanguage(code) {
    const r = await call('set_language', code).catch((e) => ({ success: false, error: e.message }));
    if (r.success) {
      setLanguage(r.language);
      toast(message('settings.language_saved'));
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
    noteReports(list.map((d) => [unitKey({ ip: d.ip, port: d.config_port }), {
      hostname: d.hostname, model: d.model, mode: d.bridge_mode_name, role: d.role_name,
      fw_version: d.fw_version, is_recovery: !!d.is_recovery, update_required: !!d.update_required,
    }]));
    const order = (ip) => parseIPv4(ip ?? '')?.reduce((n, b) => n * 256 + b, 0) ?? Infinity;
    discovered.value = [...byIp.values()].sort((x, y) => order(x.ip) - order(y.ip));
  }

  async function scanDevices() {
    if (scan.value.running) return;
    scan.value = { running: true, startedAt: Date.now(), error: null };
    try {
      // The stored targets are probed at the same time; their failure is told beside the
      // broadcast's result, which stands on its own.
      let targetsError = null;
      const [list, beyond] = await Promise.all([
        call('discover_devices', SCAN_SECONDS),
        scanTargets.scan(SCAN_SECONDS).catch((e) => {
          targetsError = e.message;
          return [];
        }),
      ]);
      const found = [...(Array.isArray(list) ? list : []), ...(Array.isArray(beyond) ? beyond : [])];
      mergeDiscovered(found);
      scan.value = { running: false, startedAt: 0, error: targetsError, last: found.length };
    } catch (e) {
      scan.value = { running: false, startedAt: 0, error: e.message };
    }
  }

  function noteReports(entries) {
    if (!entries.length) return;
    const next = { ...reported.peek() };
    for (const [key, what] of entries) next[key] = { ...next[key], ...what };
    reported.value = next;
  }

  // The connected unit's status and configuration, as they are read, become what it last
  // reported; the stored mode comes from the configuration when there is one.
  effect(() => {
    const c = connection.value;
    const st = status.value;
    const cfg = config.value;
    if (!st || !c.host || (c.state !== 'connected' && c.state !== 'lost')) return;
    noteReports([[unitKey({ ip: c.host, port: c.port }), {
      hostname: st.hostname, model: st.model, mode: cfg?.bridge_mode_name ?? st.bridge_mode_name,
      role: st.role_name, fw_version: st.firmware_version, is_recovery: !!st.is_recovery,
      update_required: !!st.update_required, network_state: st.network_state_name,
      ...(cfg ? { master_ip: cfg.target_ip ?? '' } : {}),
    }]]);
  });

  function toggleSelected(key) {
    const next = new Set(selection.value);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    selection.value = next;
  }

  async function forgetSaved(ip) {
    const r = await call('forget_device', ip).catch((e) => ({ success: false, error: e.message }));
    if (r.success) {
      saved.value = r.devices;
      toast(message('units.forgotten', { ip }));
    } else {
      toast(r.error, false);
    }
  }

  // ---- connection -------------------------------------------------------------------

  let stopTimer = null;

  // What runs on the shown unit that leaving it would abort or abandon:
  // { kind: 'update' (a firmware transfer) or 'restart' (a wait for a rebooting unit), name,
  // percent }, or null.
  function runningWork() {
    const o = ota.value;
    const rb = reboot.value;
    const s = status.value;
    const name = s?.hostname || s?.model || rb?.host || connection.value.host;
    if (o?.in_progress && !o.complete) return { kind: 'update', name, percent: o.percent ?? 0 };
    if (rb && ['flashing', 'restarting', 'waiting'].includes(rb.phase)) return { kind: 'restart', name, percent: 0 };
    return null;
  }

  // A batch runs on its own connections, so the page may connect elsewhere meanwhile; only
  // connecting to a unit the batch has yet to finish would meet it there:
  // { kind: 'batch_unit', name } for such a unit, or null.
  function batchUnitWork(host, port) {
    const b = batchWork.batch.value;
    if (!b?.running) return null;
    const u = b.units.find((x) => x.ip === host && x.port === port && ['pending', 'running'].includes(x.state));
    return u ? { kind: 'batch_unit', name: u.name || host } : null;
  }
  function batchGoesOn() {
    if (batchWork.batchRunning.value) toast(message('batch.goes_on'));
  }

  // What closing the window would abandon: { kind: 'batch', count } while a batch runs
  // (count: its units not finished yet), the shown unit's firmware transfer, or null.
  function closeWork() {
    const b = batchWork.batch.value;
    if (b?.running) {
      return { kind: 'batch', count: b.units.filter((u) => ['pending', 'running'].includes(u.state)).length };
    }
    const work = runningWork();
    return work?.kind === 'update' ? work : null;
  }

  // The desktop window asks this before it closes. true: close now. false: the user is being
  // asked (with the confirmLeave dialog, work.closing set) and closeWindow() runs once the
  // user agrees; a second close meanwhile does not ask twice.
  let closeAsking = false;
  function confirmClose(closeWindow) {
    const work = closeWork();
    if (!work || !confirmLeave) return true;
    if (!closeAsking) {
      closeAsking = true;
      Promise.resolve(confirmLeave({ ...work, closing: true })).then((agreed) => {
        closeAsking = false;
        if (agreed) closeWindow();
      });
    }
    return false;
  }

  function setConfirmLeave(fn) {
    confirmLeave = fn;
  }

  // Whether the user lets a connect or disconnect go ahead while something runs.
  async function mayLeave() {
    const work = runningWork();
    if (!work || !confirmLeave) return true;
    return !!(await confirmLeave(work));
  }

  // Connects at the user's request, once the user has agreed to abort what runs: a running
  // reboot wait ends, and the finished restart banners go (they told of the connection that
  // ends now).
  async function connect(host, port = 6601, opts = {}) {
    if (!(await mayLeave())) return { success: false, cancelled: true };
    const inBatch = batchUnitWork(host, port);
    if (inBatch && confirmLeave && !(await confirmLeave(inBatch))) return { success: false, cancelled: true };
    if (!inBatch) batchGoesOn();
    endWait();
    if (reboot.value?.reason === 'restart' && reboot.value.phase !== 'restarting') reboot.value = null;
    return connectTo(host, port, opts);
  }

  function endWait() {
    lost.value = null;
    otherUnit.value = null;
    if (!wait) return;
    wait = null;
    if (reboot.value?.phase === 'waiting') reboot.value = null;
  }

  // retry: a try at a lost unit, which stays on show as lost until it answers.
  async function connectTo(host, port, { quiet = false, retry = false } = {}) {
    const previous = connection.value;
    const previousLink = link;
    const mine = (link = {});
    if (!retry) connection.value = { state: 'connecting', host, port, error: null };
    let r;
    try {
      r = await call('connect_bridge', host, port);
    } catch (e) {
      r = { success: false, error: e.message };
    }
    if (link !== mine) return r; // another connect or a disconnect came after this one
    if (!r.success) {
      if (retry) return r;
      if (!quiet) toast(r.error, false);
      // A failed attempt at another unit leaves the application's connection as it was; one
      // at the connected unit itself has already closed that connection.
      const other = previous.host !== host || previous.port !== port;
      if (previous.state === 'connected' && other) {
        link = previousLink;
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
      firmwareFailure.value = null;
      firmware.value = { channel: firmware.value.channel, list: null, error: null, loading: false };
      localFile.value = null;
    });
    // The log holds the lines of every unit since start; a marker tells where this one's begin.
    if (!retry) logMarker(t('log.marker_connected', { name: r.status?.hostname || r.host, host: `${r.host}:${r.port}` }));
    startTelemetry();
    call('get_saved_devices').then(applySaved, () => {});
    return r;
  }

  async function disconnect() {
    if (!(await mayLeave())) return;
    batchGoesOn();
    endWait();
    link = {};
    stopTelemetry();
    connection.value = { ...connection.value, state: 'idle' };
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
    link = {};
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

  // Calls an operation of the connected unit; resolves with its result, or with null when
  // the connection it was asked on is no longer the page's.
  // A failure that says the unit no longer answers marks the connection lost.
  async function ask(method, ...args) {
    const mine = link;
    const r = await call(method, ...args).catch((e) => ({ success: false, error: e.message }));
    if (link !== mine || !isConnected.value) return null;
    if (!r.success && isConnectionError(r.error)) {
      connectionLost(r.error);
      return null;
    }
    return r;
  }

  // A marker line in the log at each loss and return of the connection.
  function logMarker(text) {
    onLogMessage({ text: `—— ${text} ——`, timestamp: Date.now() / 1000 });
  }

  // The unit stopped answering: its values stay on show, greyed, and it is tried again with
  // a growing interval until it answers, or the user connects elsewhere or disconnects.
  function connectionLost(error) {
    const c = connection.value;
    const s = status.value;
    const unit = { host: c.host, port: c.port, mac: s?.ethernet_mac ?? '', name: s?.hostname || s?.model || c.host };
    link = {};
    stopTelemetry();
    batch(() => {
      connection.value = { ...c, state: 'lost' };
      lost.value = { ...unit, error, tries: 0 };
    });
    logMarker(t('log.marker_lost', { name: unit.name, host: `${unit.host}:${unit.port}` }));
    tryAgain(unit);
  }

  async function tryAgain(unit) {
    const mine = (wait = {});
    for (let n = 0; ; n++) {
      await pause(Math.min(retryTiming.firstMs * 2 ** n, retryTiming.maxMs));
      if (wait !== mine) return;
      const r = await connectTo(unit.host, unit.port, { quiet: true, retry: true });
      if (wait !== mine) return;
      if (!r.success) {
        lost.value = { ...lost.value, error: r.error, tries: n + 1 };
        continue;
      }
      wait = null;
      const found = status.value?.ethernet_mac ?? '';
      const where = `${unit.host}:${unit.port}`;
      batch(() => {
        lost.value = null;
        if (unit.mac && found && found !== unit.mac) {
          otherUnit.value = { host: unit.host, port: unit.port, name: unit.name, expected: unit.mac, found };
        }
      });
      if (otherUnit.value) {
        logMarker(t('log.marker_other', { host: where, found }));
      } else {
        logMarker(t('log.marker_back', { name: unit.name, host: where }));
        toast(message('app.unit_back', { name: unit.name }));
      }
      return;
    }
  }

  async function refreshTelemetry() {
    if (!isConnected.value) return;
    const r = await ask('get_telemetry');
    if (!r) return;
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

  async function refreshStatus() {
    const r = await ask('get_status');
    if (!r) return null;
    if (r.success) status.value = r.status;
    else toast(r.error, false);
    return r;
  }

  async function refreshConfig() {
    if (isRecovery.value) return;
    const r = await ask('get_config');
    if (!r) return;
    if (r.success) {
      config.value = r.config;
      configError.value = null;
    } else {
      configError.value = r.error;
    }
  }

  function startTelemetry() {
    stopTelemetry();
    let round = 0;
    let running = false; // the previous round has not come back yet
    stopTimer = repeat(async () => {
      if (!autoRefresh.value || !isConnected.value || running) return;
      running = true;
      try {
        await refreshTelemetry();
        // The status changes less often; read it every fifth round.
        if (++round % 5 === 0 && isConnected.value) {
          const r = await ask('get_status');
          if (r?.success) status.value = r.status;
        }
      } finally {
        running = false;
      }
    }, telemetryMs);
  }
  function stopTelemetry() {
    if (stopTimer) stopTimer();
    stopTimer = null;
  }

  // ---- settings -----------------------------------------------------------------------

  // After a change the views show what the unit now holds, not what was sent: the status or
  // configuration is read back, and a value other than the one asked for is a warning.
  async function readStatus() {
    const r = await ask('get_status');
    if (!r?.success) return null;
    status.value = r.status;
    return r.status;
  }
  async function readConfig() {
    if (isRecovery.value) return null;
    const r = await ask('get_config');
    if (!r) return null;
    if (!r.success) {
      configError.value = r.error;
      return null;
    }
    batch(() => {
      config.value = r.config;
      configError.value = null;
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
    return runAction('bridge_mode', 'save_config', [form.mode, targetIp, form.auto_discover], async (r) => {
      readStatus();
      let cfg = r.config;
      if (cfg) config.value = cfg;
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
    return runAction(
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
    return runAction('hostname', 'set_hostname', [name], async (r) => {
      readConfig();
      const s = await readStatus();
      if (!s) return message('settings.saved_no_readback');
      return checked(s.hostname === r.hostname, message('settings.hostname_saved', { hostname: s.hostname }), s.hostname);
    });
  }

  function saveRole(role) {
    const asked = role === 1 ? 1 : 0;
    return runAction('role', 'set_role', [role], async (r) => {
      let s = r.status;
      if (s) status.value = s;
      else s = await readStatus();
      if (!s) return message('settings.saved_no_readback');
      const name = enumName('role', s.role_name);
      return checked(s.active_role === asked, message('settings.role_saved', { role: name }), name);
    });
  }

  function saveTxPower(dbm) {
    return runAction('tx_power', 'set_tx_power', [dbm], async () => {
      readConfig();
      const s = await readStatus();
      if (!s) return message('settings.saved_no_readback');
      const reported = (lang) => formatDbm(s.tx_power_dbm, lang);
      return checked(s.tx_power_dbm === dbm, message('settings.tx_power_saved', { dbm: reported }), reported);
    });
  }

  function clearMasterIp() {
    return runAction('reset_target', 'reset_target', [], async () => {
      const cfg = await readConfig();
      if (!cfg) return message('settings.saved_no_readback');
      return checked(!cfg.target_ip, message('settings.master_cleared'), masterText(cfg));
    });
  }

  function factoryReset() {
    return runAction('reset_nvram', 'reset_nvram', [], () => {
      readBack();
      return message('settings.factory_reset_done');
    });
  }

  function pingUnit() {
    return runAction('ping', 'ping', [], () => message('settings.ping_sent'));
  }

  async function restartUnit() {
    // Noted before the call: the result can reach the page before the call's own answer.
    reboot.value = { reason: 'restart', phase: 'restarting', ...currentUnit() };
    storage.setItem(RESTART_NOTE, connection.value.host);
    const r = await runAction('restart', 'restart', [], () => message('settings.restart_pending'));
    if (!r?.success && reboot.value?.phase === 'restarting') {
      reboot.value = null;
      storage.removeItem(RESTART_NOTE);
    }
    return r;
  }

  // The result of a restart, pushed or found in the snapshot; each restart's result is
  // followed once, however many ways it arrives.
  const restartsSeen = new Set();
  async function onRestartComplete(state) {
    const id = `${state.host ?? ''}#${state.generation ?? ''}`;
    if (state.generation !== undefined && restartsSeen.has(id)) return;
    restartsSeen.add(id);
    if (state.success) {
      toast(message('restart.acknowledged'));
      if (!state.disconnected) {
        storage.removeItem(RESTART_NOTE);
        return;
      }
      connectionDropped();
      const noted = reboot.value?.reason === 'restart' ? reboot.value : null;
      // The note stays until the unit is back: a page loaded again while it is away follows
      // the restart from the snapshot to the end, however early its result came.
      try {
        await waitForUnit(noted?.host ?? state.host, noted?.port ?? connection.value.port, 'restart');
      } finally {
        storage.removeItem(RESTART_NOTE);
      }
    } else {
      storage.removeItem(RESTART_NOTE);
      reboot.value = null;
      setResult('restart', false, state.error);
    }
  }

  // ---- Zigbee ------------------------------------------------------------------------

  // The selected units as targets of a network action, from the sidebar's lists.
  // Backup and restore of the connected unit, and backup of the selected units.
  const backup = createBackup({
    ask, call, transport,
    unit: () => (isConnected.peek() ? unitKey({ ip: connection.peek().host, port: connection.peek().port }) : null),
    afterApply: () => refreshConfig(),
  });

  const selectedTargets = computed(() => {
    const all = new Map();
    for (const d of saved.value) all.set(unitKey(d), { ip: d.ip, port: d.port ?? 6601 });
    for (const d of discovered.value) all.set(unitKey({ ip: d.ip, port: d.config_port }), { ip: d.ip, port: d.config_port });
    return [...selection.value].map((k) => all.get(k)).filter(isValidTarget);
  });

  // The name a unit is known by, for result tables: the hostname it last reported, or its
  // model, or nothing.
  function unitName(ip, port) {
    const r = reported.value[unitKey({ ip, port })];
    const d = saved.value.find((x) => x.ip === ip && (x.port ?? 6601) === port);
    return r?.hostname || d?.hostname || r?.model || d?.model || '';
  }

  // Batch work acts on the same selection (batch-state.js). A setting applied to the
  // connected unit over its own connection is read back into its views.
  const batchWork = createBatchState({
    call, transport, selectedTargets, unitName, toast,
    onUnitsChanged: (units) => {
      const c = connection.value;
      if (c.state !== 'connected' || !units.some((u) => u.ip === c.host && u.port === c.port)) return;
      refreshStatus();
      refreshConfig();
    },
  });

  // A Zigbee run acts on the ticked units one after another, one call per unit, so that each
  // unit's row shows when its turn comes and how it ended. A new run starts with a fresh
  // table; what an older run still reports is dropped.
  let zigbeeRun = null;
  async function zigbeeAction(action) {
    const targets = selectedTargets.value;
    const run = (zigbeeRun = {});
    setBusy('zigbee', true);
    const setRow = (i, change) => {
      if (zigbeeRun !== run) return;
      const cur = zigbeeResults.value;
      zigbeeResults.value = { ...cur, rows: cur.rows.map((row, j) => (j === i ? { ...row, ...change } : row)) };
    };
    try {
      if (!targets.length) {
        // Nothing ticked: the application says what is wrong with the list.
        const r = await call('zigbee_network_action', action, targets).catch((e) => ({ success: false, error: e.message }));
        if (zigbeeRun !== run) return;
        zigbeeResults.value = { action, rows: [], done: true, failed: 0, error: r?.error ?? null };
        if (!r?.success) toast(r?.error ?? message('error.unknown'), false);
        return;
      }
      zigbeeResults.value = {
        action,
        done: false,
        failed: 0,
        error: null,
        rows: targets.map((x) => ({ ip: x.ip, port: x.port, name: unitName(x.ip, x.port), state: 'waiting', error: null })),
      };
      for (let i = 0; i < targets.length; i++) {
        if (zigbeeRun !== run) return;
        setRow(i, { state: 'running' });
        const r = await call('zigbee_network_action', action, [targets[i]]).catch((e) => ({ success: false, error: e.message }));
        const one = r?.results?.[0];
        const ok = one ? !!one.success : !!r?.success;
        setRow(i, ok ? { state: 'ok' } : { state: 'err', error: one?.error ?? r?.error ?? message('error.unknown') });
      }
      if (zigbeeRun !== run) return;
      const failed = zigbeeResults.value.rows.filter((row) => row.state === 'err').length;
      zigbeeResults.value = { ...zigbeeResults.value, done: true, failed };
      if (failed) toast(message('zigbee.some_failed', { failed, count: targets.length }), false);
      else toast(message('zigbee.all_done', { count: targets.length }));
    } finally {
      if (zigbeeRun === run) setBusy('zigbee', false);
    }
  }

  function peerPermitJoin() {
    return runAction('steer_peer', 'steer_peer', [], (r) => message('zigbee.peer_join_done', { ip: r.peer_ip }));
  }

  function peerFactoryReset() {
    return runAction('reset_peer', 'reset_peer_nvram', [], (r) => message('zigbee.peer_reset_done', { ip: r.peer_ip }));
  }

  // ---- firmware ----------------------------------------------------------------------

  async function checkFirmware(channel) {
    firmware.value = { channel, list: null, error: null, loading: true };
    const r = await ask('check_firmware_update', channel);
    if (!r) return;
    firmware.value = { channel, list: r.success ? r.firmwares : null, error: r.success ? null : r.error, loading: false };
  }

  // The chosen file is checked at once (what the image is built for, whether this unit takes
  // it); its "check" stays null until the answer comes, and an answer for a file or a
  // connection that has been replaced meanwhile is dropped.
  async function pickLocalFile() {
    const r = await call('select_local_firmware_file', t('firmware.file_dialog_title')).catch((e) => ({ success: false, error: e.message }));
    if (r.success) {
      const file = { ...r, check: null };
      localFile.value = file;
      clearResult('firmware_file');
      const check = await ask('inspect_firmware_file', r.file_path);
      if (check && localFile.value === file) localFile.value = { ...file, check };
    } else if (!r.cancelled) {
      setResult('firmware_file', false, r.error);
    }
  }

  async function startFlash(source) {
    const args =
      source.type === 'local'
        ? ['local', source.file_path, 'stable', '']
        : ['online', '', firmware.value.channel, source.link];
    const unit = currentUnit();
    const before = status.value?.firmware_version ?? '';
    ota.value = { in_progress: true, state: 'PREPARING', stage: 'Starting firmware flash...', percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false };
    otaUnit.value = unit;
    firmwareFailure.value = null;
    reboot.value = { reason: 'update', phase: 'flashing', ...unit, before, expected: source.version ?? null, source: source.type };
    const r = await call('start_firmware_flash', ...args).catch((e) => ({ success: false, error: e.message }));
    if (!r.success) {
      ota.value = null;
      otaUnit.value = null;
      reboot.value = null;
      firmwareFailure.value = { text: r.error, reason: firmwareReason(r.error, source.type) };
      setResult('firmware', false, r.error);
    } else {
      clearResult('firmware');
    }
    return r;
  }

  async function onOtaProgress(state) {
    ota.value = state;
    if (!otaUnit.value) otaUnit.value = currentUnit();
    if (state.state === 'ERROR') {
      const source = reboot.value?.source;
      reboot.value = null;
      if (!isCurrentUnit(otaUnit.value)) return; // the update of a unit no longer shown
      firmwareFailure.value = { text: state.error, reason: firmwareReason(state.error, source) };
      setResult('firmware', false, state.error);
    } else if (state.complete && reboot.value?.reason === 'update' && reboot.value.phase === 'flashing') {
      connectionDropped();
      await waitForUnit(reboot.value.host, reboot.value.port, 'update');
    }
  }

  // Waits for a unit that reboots to answer again, reconnects, and keeps what it now reports
  // (running version, boot reason) as the proof that the restart or update took place.
  async function waitForUnit(host, port, reason) {
    const { firstTryMs: first, retryMs: retry, limitMs: limit } = rebootTiming;
    const started = Date.now();
    const mine = (wait = {});
    const mac = reboot.value?.mac ?? '';
    reboot.value = { ...reboot.value, reason, phase: 'waiting', host, port, mac, startedAt: started };
    await pause(first);
    while (wait === mine && Date.now() - started < limit) {
      const r = await connectTo(host, port, { quiet: true });
      if (wait !== mine) break;
      if (r.success) {
        wait = null;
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
      await pause(retry);
    }
    if (wait !== mine) return false; // the user connected elsewhere or disconnected
    wait = null;
    reboot.value = { ...reboot.value, phase: 'lost' };
    return false;
  }

  // ---- logs ----------------------------------------------------------------------------

  let logUpdatePending = false;
  let linesSinceUpdate = 0;
  let linesInLastUpdate = 0;
  let lastLogUpdate = 0;

  function showNewLines() {
    logUpdatePending = false;
    linesInLastUpdate = linesSinceUpdate;
    linesSinceUpdate = 0;
    lastLogUpdate = Date.now();
    logVersion.value++;
  }

  function onLogMessage(msg) {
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
  async function onEventsMissed(missed) {
    if (!(Number(missed?.log_lines) > 0)) return;
    const history = await call('get_logs').catch(() => null);
    if (history?.success) batch(() => takeLogHistory(history.logs));
  }

  function setLogFilter(text) {
    logFilter.value = text;
    logs.setFilter(text);
    logVersion.value++;
  }

  async function clearLogs() {
    await call('clear_logs').catch(() => {});
    logs.clear();
    logs.setFilter(logFilter.value);
    logVersion.value++;
  }

  function visibleLogText(format) {
    return logs.visibleLines().map((l) => `${format(l.timestamp)}  ${l.text}`).join('\n');
  }

  // The browser window's page is a secure context of the user's own browser, whose clipboard
  // is the one the user means (the application may run on another machine); the desktop
  // window's clipboard is the application's.
  function copyText(text) {
    const clipboard = globalThis.navigator?.clipboard;
    if (transport.name === 'http' && typeof clipboard?.writeText === 'function') {
      return new Promise((resolve) => resolve(clipboard.writeText(text))).then(() => ({ success: true }));
    }
    return call('copy_to_clipboard', text);
  }

  async function copyLogs(text) {
    const r = await copyText(text).catch((e) => ({ success: false, error: e.message }));
    if (r.success) toast(message('logs.copied', { count: text === '' ? 0 : text.split('\n').length }));
    else toast(r.error, false);
  }

  async function saveLogs(text, name) {
    const r = await saveTextFile(name, [t('files.text_files')], text, {
      transport,
      title: t('files.save_dialog_title'),
    });
    if (r.success && !r.download) toast(message('files.saved', { name: r.file_name }));
    else if (!r.success && !r.cancelled) toast(r.error, false);
  }

  return {
    batchWork,
    rebootTiming,
    appInfo,
    view,
    scan,
    discovered,
    saved,
    savedError,
    localNetwork,
    manual,
    scanTargets,
    selection,
    reported,
    connection,
    lost,
    otherUnit,
    status,
    config,
    configError,
    telemetry,
    telemetryError,
    telemetryHistory,
    autoRefresh,
    results,
    busy,
    toasts,
    zigbeeResults,
    firmware,
    localFile,
    ota,
    firmwareFailure,
    otaUnit,
    reboot,
    unitOta,
    unitReboot,
    logs,
    logVersion,
    logPaused,
    logFilter,
    isConnected,
    isLost,
    isRecovery,
    toast,
    dismissToast,
    clearResult,
    loadStart,
    startPage,
    startupScan,
    chooseLanguage,
    scanDevices,
    toggleSelected,
    forgetSaved,
    connect,
    runningWork,
    setConfirmLeave,
    confirmClose,
    disconnect,
    refreshTelemetry,
    refreshStatus,
    refreshConfig,
    saveBridgeMode,
    saveNetwork,
    saveHostname,
    saveRole,
    saveTxPower,
    clearMasterIp,
    factoryReset,
    pingUnit,
    restartUnit,
    onRestartComplete,
    backup,
    selectedTargets,
    zigbeeAction,
    peerPermitJoin,
    peerFactoryReset,
    checkFirmware,
    pickLocalFile,
    startFlash,
    onOtaProgress,
    waitForUnit,
    onLogMessage,
    onEventsMissed,
    setLogFilter,
    clearLogs,
    visibleLogText,
    copyLogs,
    saveLogs,
  };
}

// The page's own state, on the transport picked at each call.
export const appState = createAppState();
export const {
  batchWork,
  rebootTiming,
  appInfo,
  view,
  scan,
  discovered,
  saved,
  savedError,
  localNetwork,
  manual,
  scanTargets,
  selection,
  reported,
  connection,
  lost,
  otherUnit,
  status,
  config,
  configError,
  telemetry,
  telemetryError,
  telemetryHistory,
  autoRefresh,
  results,
  busy,
  toasts,
  zigbeeResults,
  firmware,
  localFile,
  ota,
  firmwareFailure,
  otaUnit,
  reboot,
  unitOta,
  unitReboot,
  logs,
  logVersion,
  logPaused,
  logFilter,
  isConnected,
  isLost,
  isRecovery,
  toast,
  dismissToast,
  clearResult,
  loadStart,
  startPage,
  startupScan,
  chooseLanguage,
  scanDevices,
  toggleSelected,
  forgetSaved,
  connect,
  runningWork,
  setConfirmLeave,
  confirmClose,
  disconnect,
  refreshTelemetry,
  refreshStatus,
  refreshConfig,
  saveBridgeMode,
  saveNetwork,
  saveHostname,
  saveRole,
  saveTxPower,
  clearMasterIp,
  factoryReset,
  pingUnit,
  restartUnit,
  onRestartComplete,
  backup,
  selectedTargets,
  zigbeeAction,
  peerPermitJoin,
  peerFactoryReset,
  checkFirmware,
  pickLocalFile,
  startFlash,
  onOtaProgress,
  waitForUnit,
  onLogMessage,
  onEventsMissed,
  setLogFilter,
  clearLogs,
  visibleLogText,
  copyLogs,
  saveLogs,
} = appState;
