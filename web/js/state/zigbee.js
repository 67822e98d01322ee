// Zigbee network actions: join or leave on the selected units, one call per unit so that each
// unit's row shows when its turn comes and how it ended; and the tunnel peer's commands.
import { signal } from '@preact/signals';
import { message } from '../i18n.js';

export function createZigbee(app, ctx) {
  const zigbeeResults = signal(null);

  // A Zigbee run acts on the ticked units one after another, one call per unit, so that each
  // unit's row shows when its turn comes and how it ended. A new run starts with a fresh
  // table; what an older run still reports is dropped.
  let zigbeeRun = null;
  async function zigbeeAction(action) {
    const targets = app.selectedTargets.value;
    const run = (zigbeeRun = {});
    app.setBusy('zigbee', true);
    const setRow = (i, change) => {
      if (zigbeeRun !== run) return;
      const cur = zigbeeResults.value;
      zigbeeResults.value = { ...cur, rows: cur.rows.map((row, j) => (j === i ? { ...row, ...change } : row)) };
    };
    try {
      if (!targets.length) {
        // Nothing ticked: the application says what is wrong with the list.
        const r = await ctx.call('zigbee_network_action', action, targets).catch((e) => ({ success: false, error: e.message }));
        if (zigbeeRun !== run) return;
        zigbeeResults.value = { action, rows: [], done: true, failed: 0, error: r?.error ?? null };
        if (!r?.success) app.toast(r?.error ?? message('error.unknown'), false);
        return;
      }
      zigbeeResults.value = {
        action,
        done: false,
        failed: 0,
        error: null,
        rows: targets.map((x) => ({ ip: x.ip, port: x.port, name: app.unitName(x.ip, x.port), state: 'waiting', error: null })),
      };
      for (let i = 0; i < targets.length; i++) {
        if (zigbeeRun !== run) return;
        setRow(i, { state: 'running' });
        const r = await ctx.call('zigbee_network_action', action, [targets[i]]).catch((e) => ({ success: false, error: e.message }));
        const one = r?.results?.[0];
        const ok = one ? !!one.success : !!r?.success;
        setRow(i, ok ? { state: 'ok' } : { state: 'err', error: one?.error ?? r?.error ?? message('error.unknown') });
      }
      if (zigbeeRun !== run) return;
      const failed = zigbeeResults.value.rows.filter((row) => row.state === 'err').length;
      zigbeeResults.value = { ...zigbeeResults.value, done: true, failed };
      if (failed) app.toast(message('zigbee.some_failed', { failed, count: targets.length }), false);
      else app.toast(message('zigbee.all_done', { count: targets.length }));
    } finally {
      if (zigbeeRun === run) app.setBusy('zigbee', false);
    }
  }

  function peerPermitJoin() {
    return app.runAction('steer_peer', 'steer_peer', [], (r) => message('zigbee.peer_join_done', { ip: r.peer_ip }));
  }

  function peerFactoryReset() {
    return app.runAction('reset_peer', 'reset_peer_nvram', [], (r) => message('zigbee.peer_reset_done', { ip: r.peer_ip }));
  }

  return { zigbeeResults, zigbeeAction, peerPermitJoin, peerFactoryReset };
}
