// A unit that reboots, after a restart or a firmware update: the restart asked for and its
// result (pushed, or found in the application's snapshot after a reload), and the wait for
// the unit to answer again, with what it then reports as the proof that it rebooted.
import { computed, signal } from '@preact/signals';
import { message } from '../i18n.js';

// How long to wait for a unit that reboots (restart or firmware update) to answer again.
export const REBOOT_TIMING = { firstTryMs: 3000, retryMs: 2000, limitMs: 90000 };

// The window's session storage, which outlives a reload of the page; held in memory where
// there is none (the page's tests) or it may not be used.
export function sessionStore() {
  try {
    if (globalThis.sessionStorage) return globalThis.sessionStorage;
  } catch {
    // storage refused: fall through
  }
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}
const RESTART_NOTE = 'qiro.restart';

export function createReboot(app, ctx) {
  const rebootTiming = { ...REBOOT_TIMING, ...ctx.options.timing };
  // After an update or restart: { reason: 'update'|'restart', phase: 'waiting'|'back'|'lost',
  // host, port, mac, ... }, for the unit at host:port with that MAC.
  const reboot = signal(null);
  // The reboot record of the unit shown; that of another unit is not shown.
  const unitReboot = computed(() => (app.isCurrentUnit(reboot.value) ? reboot.value : null));

  // A restart known from the application's snapshot: one still running is watched until it
  // ends; one that ended while no page listened is followed as if its result had arrived, if
  // this page (or the one before a reload) asked for it and has not seen the result yet.
  async function followRestart(state) {
    if (!state || typeof state !== 'object') return;
    const noted = ctx.storage.getItem(RESTART_NOTE);
    if (state.in_progress) {
      if (!reboot.value) {
        const unit = app.currentUnit();
        reboot.value = { reason: 'restart', phase: 'restarting', ...unit, host: unit.host || state.host };
      }
      const mine = reboot.value;
      const started = Date.now();
      let now = state;
      while (now?.in_progress !== false && Date.now() - started < rebootTiming.limitMs) {
        await ctx.pause(rebootTiming.retryMs);
        if (reboot.value !== mine) return; // its result came, or the user went elsewhere
        now = await ctx.call('get_restart_status').catch(() => null);
      }
      if (reboot.value === mine && now && now.in_progress === false) onRestartComplete(now);
      return;
    }
    if (state.success === null || state.success === undefined) return;
    const waiting = reboot.value?.reason === 'restart' && reboot.value.phase === 'restarting';
    if (waiting || (noted && noted === state.host)) onRestartComplete(state);
  }

  async function restartUnit() {
    // Noted before the call: the result can reach the page before the call's own answer.
    reboot.value = { reason: 'restart', phase: 'restarting', ...app.currentUnit() };
    ctx.storage.setItem(RESTART_NOTE, app.connection.value.host);
    const r = await app.runAction('restart', 'restart', [], () => message('settings.restart_pending'));
    if (!r?.success && reboot.value?.phase === 'restarting') {
      reboot.value = null;
      ctx.storage.removeItem(RESTART_NOTE);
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
      app.toast(message('restart.acknowledged'));
      if (!state.disconnected) {
        ctx.storage.removeItem(RESTART_NOTE);
        return;
      }
      app.connectionDropped();
      const noted = reboot.value?.reason === 'restart' ? reboot.value : null;
      // The note stays until the unit is back: a page loaded again while it is away follows
      // the restart from the snapshot to the end, however early its result came.
      try {
        await waitForUnit(noted?.host ?? state.host, noted?.port ?? app.connection.value.port, 'restart');
      } finally {
        ctx.storage.removeItem(RESTART_NOTE);
      }
    } else {
      ctx.storage.removeItem(RESTART_NOTE);
      reboot.value = null;
      app.setResult('restart', false, state.error);
    }
  }

  // Waits for a unit that reboots to answer again, reconnects, and keeps what it now reports
  // (running version, boot reason) as the proof that the restart or update took place.
  async function waitForUnit(host, port, reason) {
    const { firstTryMs: first, retryMs: retry, limitMs: limit } = rebootTiming;
    const started = Date.now();
    const mine = (ctx.wait = {});
    const mac = reboot.value?.mac ?? '';
    reboot.value = { ...reboot.value, reason, phase: 'waiting', host, port, mac, startedAt: started };
    await ctx.pause(first);
    while (ctx.wait === mine && Date.now() - started < limit) {
      const r = await app.connectTo(host, port, { quiet: true });
      if (ctx.wait !== mine) break;
      if (r.success) {
        ctx.wait = null;
        const s = app.status.value;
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
      await ctx.pause(retry);
    }
    if (ctx.wait !== mine) return false; // the user connected elsewhere or disconnected
    ctx.wait = null;
    reboot.value = { ...reboot.value, phase: 'lost' };
    return false;
  }

  return { rebootTiming, reboot, unitReboot, followRestart, restartUnit, onRestartComplete, waitForUnit };
}
