// The connection to one unit: connecting and disconnecting, the epoch every asynchronous
// result belongs to, the unit's status and configuration, and a lost unit tried again until
// it answers (another MAC at its address is told as another unit).
import { batch, computed, effect, signal } from '@preact/signals';
import { message, t } from '../i18n.js';
import { unitKey } from './units.js';

// After a lost connection the unit is tried again after 1 s, then twice as long each time
// up to 30 s between tries.
export const RETRY_TIMING = { firstMs: 1000, maxMs: 30000 };

// The failures that say the unit no longer answers: no connection, connecting failed, and
// the status, configuration and telemetry queries unanswered or failed.
const CONNECTION_ERROR = /^\[Error (10[123]|20[1-6])\]/;
export function isConnectionError(text) {
  return CONNECTION_ERROR.test(String(text ?? ''));
}

// app: the page's state being built (its other areas are read when a call runs); ctx: what
// the areas share and do not show (call, the epoch `link`, the reboot wait `wait`, options).
export function createConnection(app, ctx) {
  const { call } = ctx;
  const retryTiming = { ...RETRY_TIMING, ...ctx.options.retry };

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

  const isConnected = computed(() => connection.value.state === 'connected');
  const isLost = computed(() => connection.value.state === 'lost');
  const isRecovery = computed(() => !!status.value?.is_recovery);

  // The connection every asynchronous result belongs to (ctx.link) is replaced on each
  // connect, disconnect and drop, so that an answer to a call made on an older connection is
  // dropped.
  ctx.link = {};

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

  // The connected unit's status and configuration, as they are read, become what it last
  // reported; the stored mode comes from the configuration when there is one.
  effect(() => {
    const c = connection.value;
    const st = status.value;
    const cfg = config.value;
    if (!st || !c.host || (c.state !== 'connected' && c.state !== 'lost')) return;
    app.noteReports([[unitKey({ ip: c.host, port: c.port }), {
      hostname: st.hostname, model: st.model, mode: cfg?.bridge_mode_name ?? st.bridge_mode_name,
      role: st.role_name, fw_version: st.firmware_version, is_recovery: !!st.is_recovery,
      update_required: !!st.update_required, network_state: st.network_state_name,
      ...(cfg ? { master_ip: cfg.target_ip ?? '' } : {}),
    }]]);
  });

  // Calls an operation of the connected unit; resolves with its result, or with null when
  // the connection it was asked on is no longer the page's.
  // A failure that says the unit no longer answers marks the connection lost.
  async function ask(method, ...args) {
    const mine = ctx.link;
    const r = await call(method, ...args).catch((e) => ({ success: false, error: e.message }));
    if (ctx.link !== mine || !isConnected.value) return null;
    if (!r.success && isConnectionError(r.error)) {
      connectionLost(r.error);
      return null;
    }
    return r;
  }

  // Runs one operation for a control: marks it busy, and shows the outcome next to it. The
  // success text comes from describe(result), which may read the unit back first and returns
  // either the text or { warn } when the unit reports something other than what was asked; a
  // failure shows the application's own text.
  async function runAction(key, method, args, describe) {
    const mine = ctx.link;
    app.setBusy(key, true);
    try {
      const r = await call(method, ...args);
      if (ctx.link !== mine) return r; // asked of a unit the page no longer shows
      if (r && r.success) {
        const outcome = await describe(r);
        if (ctx.link !== mine) return r;
        if (outcome?.warn !== undefined) app.setWarning(key, outcome.warn);
        else app.setResult(key, true, outcome);
      } else {
        app.setResult(key, false, r?.error ?? message('error.unknown'));
      }
      if (r && !r.success && isConnected.value && isConnectionError(r.error)) connectionLost(r.error);
      return r;
    } catch (e) {
      if (ctx.link === mine) app.setResult(key, false, e.message);
      return null;
    } finally {
      app.setBusy(key, false);
    }
  }

  // The application is connected but the page does not know to which unit (it was loaded
  // again): the saved units name the address it was reached at, found by the unit's MAC.
  function adoptConnection(s) {
    const saved = app.saved.value;
    const mac = s.ethernet_mac;
    const entry = saved.find((d) => mac && d.mac === mac) ?? saved.find((d) => d.ip === s.ip_address);
    if (!entry) return;
    ctx.link = {};
    connection.value = { state: 'connected', host: entry.ip, port: entry.port ?? 6601, error: null };
    status.value = s;
    app.clearTelemetryHistory();
    app.refreshConfig();
    app.refreshTelemetry();
    app.startTelemetry();
  }

  // Connects at the user's request, once the user has agreed to abort what runs: a running
  // reboot wait ends, and the finished restart banners go (they told of the connection that
  // ends now).
  async function connect(host, port = 6601, opts = {}) {
    if (!(await app.mayLeave())) return { success: false, cancelled: true };
    const inBatch = app.batchUnitWork(host, port);
    if (inBatch && !(await app.mayMeetBatch(inBatch))) return { success: false, cancelled: true };
    if (!inBatch) app.batchGoesOn();
    endWait();
    const rb = app.reboot.value;
    if (rb?.reason === 'restart' && rb.phase !== 'restarting') app.reboot.value = null;
    return connectTo(host, port, opts);
  }

  function endWait() {
    lost.value = null;
    otherUnit.value = null;
    if (!ctx.wait) return;
    ctx.wait = null;
    if (app.reboot.value?.phase === 'waiting') app.reboot.value = null;
  }

  // retry: a try at a lost unit, which stays on show as lost until it answers.
  async function connectTo(host, port, { quiet = false, retry = false } = {}) {
    const previous = connection.value;
    const previousLink = ctx.link;
    const mine = (ctx.link = {});
    if (!retry) connection.value = { state: 'connecting', host, port, error: null };
    let r;
    try {
      r = await call('connect_bridge', host, port);
    } catch (e) {
      r = { success: false, error: e.message };
    }
    if (ctx.link !== mine) return r; // another connect or a disconnect came after this one
    if (!r.success) {
      if (retry) return r;
      if (!quiet) app.toast(r.error, false);
      // A failed attempt at another unit leaves the application's connection as it was; one
      // at the connected unit itself has already closed that connection.
      const other = previous.host !== host || previous.port !== port;
      if (previous.state === 'connected' && other) {
        ctx.link = previousLink;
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
      app.takeTelemetry(r.telemetry);
      app.results.value = {};
      app.resetFirmwareView();
    });
    // The log holds the lines of every unit since start; a marker tells where this one's begin.
    if (!retry) app.logMarker(t('log.marker_connected', { name: r.status?.hostname || r.host, host: `${r.host}:${r.port}` }));
    app.startTelemetry();
    call('get_saved_devices').then(app.applySaved, () => {});
    return r;
  }

  async function disconnect() {
    if (!(await app.mayLeave())) return;
    app.batchGoesOn();
    endWait();
    ctx.link = {};
    app.stopTelemetry();
    connection.value = { ...connection.value, state: 'idle' };
    await call('disconnect_bridge').catch(() => {});
    batch(() => {
      connection.value = { state: 'idle', host: '', port: 6601, error: null };
      status.value = null;
      config.value = null;
      app.telemetry.value = null;
    });
  }

  // The connection ended on the application's side (restart or update): no more queries.
  function connectionDropped() {
    ctx.link = {};
    app.stopTelemetry();
    connection.value = { ...connection.value, state: 'idle' };
  }

  // The unit stopped answering: its values stay on show, greyed, and it is tried again with
  // a growing interval until it answers, or the user connects elsewhere or disconnects.
  function connectionLost(error) {
    const c = connection.value;
    const s = status.value;
    const unit = { host: c.host, port: c.port, mac: s?.ethernet_mac ?? '', name: s?.hostname || s?.model || c.host };
    ctx.link = {};
    app.stopTelemetry();
    batch(() => {
      connection.value = { ...c, state: 'lost' };
      lost.value = { ...unit, error, tries: 0 };
    });
    app.logMarker(t('log.marker_lost', { name: unit.name, host: `${unit.host}:${unit.port}` }));
    tryAgain(unit);
  }

  async function tryAgain(unit) {
    const mine = (ctx.wait = {});
    for (let n = 0; ; n++) {
      await ctx.pause(Math.min(retryTiming.firstMs * 2 ** n, retryTiming.maxMs));
      if (ctx.wait !== mine) return;
      const r = await connectTo(unit.host, unit.port, { quiet: true, retry: true });
      if (ctx.wait !== mine) return;
      if (!r.success) {
        lost.value = { ...lost.value, error: r.error, tries: n + 1 };
        continue;
      }
      ctx.wait = null;
      const found = status.value?.ethernet_mac ?? '';
      const where = `${unit.host}:${unit.port}`;
      batch(() => {
        lost.value = null;
        if (unit.mac && found && found !== unit.mac) {
          otherUnit.value = { host: unit.host, port: unit.port, name: unit.name, expected: unit.mac, found };
        }
      });
      if (otherUnit.value) {
        app.logMarker(t('log.marker_other', { host: where, found }));
      } else {
        app.logMarker(t('log.marker_back', { name: unit.name, host: where }));
        app.toast(message('app.unit_back', { name: unit.name }));
      }
      return;
    }
  }

  return {
    connection, lost, otherUnit, status, config, configError, isConnected, isLost, isRecovery,
    currentUnit, isCurrentUnit, ask, runAction, adoptConnection, connect, connectTo, disconnect,
    connectionDropped, connectionLost,
  };
}
