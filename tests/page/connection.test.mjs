// What the page shows belongs to the connection and the unit it was asked of: answers that
// arrive after the user moved on to another unit are dropped, a reboot wait ends when the
// user connects elsewhere, and update and restart records stay with their unit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAppState } from '../../web/js/state.js';
import { createStandIn } from '../../web/js/standin.js';

// A transport whose calls the test answers one by one. take(method) resolves with the next
// unanswered call of that method once it has been made; call.answer(value) answers it.
function heldTransport(auto = {}) {
  const calls = [];
  const waiting = [];
  const serve = () => {
    for (const w of [...waiting]) {
      const c = calls.find((x) => x.method === w.method && !x.taken);
      if (!c) continue;
      c.taken = true;
      waiting.splice(waiting.indexOf(w), 1);
      w.resolve(c);
    }
  };
  return {
    calls,
    call(method, args) {
      if (auto[method]) return Promise.resolve(auto[method](...args));
      return new Promise((resolve) => {
        calls.push({ method, args, answer: resolve });
        serve();
      });
    },
    take(method) {
      const p = new Promise((resolve) => waiting.push({ method, resolve }));
      serve();
      return p;
    },
  };
}

const UNITS = {
  A: { host: '10.0.0.11', name: 'unit-a', mac: '02:00:00:00:00:0A', cpu: 11.5 },
  B: { host: '10.0.0.12', name: 'unit-b', mac: '02:00:00:00:00:0B', cpu: 22.5 },
};
const statusOf = (u) => ({ hostname: u.name, ethernet_mac: u.mac, ip_address: u.host, firmware_version: '1.2.0' });
const configOf = (u) => ({ mode: 0, hostname: u.name, target_ip: null, auto_discover: false });
const telemetryOf = (u) => ({ cpu_total_percent: u.cpu, heap_used: 1, mcu_temperature_c: 30 });
const connected = (u) => ({ success: true, host: u.host, port: 6601, status: statusOf(u), config: configOf(u), telemetry: telemetryOf(u) });

function fresh(options = {}) {
  const net = heldTransport({ get_saved_devices: () => ({ success: true, devices: [] }), disconnect_bridge: () => ({ success: true }) });
  const st = createAppState(net, { every: () => () => {}, ...options });
  const connectTo = async (u) => {
    const done = st.connect(u.host, 6601);
    (await net.take('connect_bridge')).answer(connected(u));
    return done;
  };
  return { st, net, connectTo };
}

// Resolves once pred holds for the signal's value, re-checked at each change of it.
function when(sig, pred, what) {
  return new Promise((resolve, reject) => {
    let stop = null;
    const timer = setTimeout(() => { stop?.(); reject(new Error(`timed out waiting for ${what}`)); }, 10000);
    stop = sig.subscribe((v) => {
      if (!pred(v)) return;
      clearTimeout(timer);
      queueMicrotask(() => stop());
      resolve();
    });
  });
}

test('an answer to a call made on the previous unit is dropped, not shown under the next', async () => {
  const A = UNITS.A;
  const cases = [
    ['telemetry', (st) => st.refreshTelemetry(), 'get_telemetry', { success: true, telemetry: telemetryOf(A) },
      (st) => assert.equal(st.telemetry.value.cpu_total_percent, UNITS.B.cpu)],
    ['configuration', (st) => st.refreshConfig(), 'get_config', { success: true, config: configOf(A) },
      (st) => assert.equal(st.config.value.hostname, 'unit-b')],
    ['status', (st) => st.refreshStatus(), 'get_status', { success: true, status: statusOf(A) },
      (st) => assert.equal(st.status.value.hostname, 'unit-b')],
    ['a settings result', (st) => st.saveHostname('renamed-a'), 'set_hostname', { success: true, hostname: 'renamed-a' },
      (st) => {
        assert.equal(st.results.value.hostname, undefined);
        assert.deepEqual(st.toasts.value, []);
      }],
    ['the firmware list', (st) => st.checkFirmware('stable'), 'check_firmware_update',
      { success: true, firmwares: [{ version: '9.9.9', link: 'x' }] },
      (st) => assert.equal(st.firmware.value.list, null)],
  ];
  for (const [what, start, method, oldAnswer, check] of cases) {
    const { st, net, connectTo } = fresh();
    await connectTo(A);
    const pending = start(st);
    const old = await net.take(method);
    await connectTo(UNITS.B);
    old.answer(oldAnswer);
    await pending;
    assert.equal(st.connection.value.host, UNITS.B.host, what);
    check(st);
  }
});

test('a reboot wait ends when the user connects elsewhere or disconnects', async () => {
  for (const userAction of ['connect', 'disconnect']) {
    const { st, net, connectTo } = fresh({ timing: { firstTryMs: 0, retryMs: 0, limitMs: 60000 } });
    await connectTo(UNITS.A);
    const waiting = st.onRestartComplete({ success: true, disconnected: true, host: UNITS.A.host });
    (await net.take('connect_bridge')).answer({ success: false, error: '[Error 102] Connection error: Connection refused' });
    const retry = await net.take('connect_bridge'); // the wait's next attempt, still unanswered
    assert.deepEqual(retry.args, [UNITS.A.host, 6601]);
    if (userAction === 'connect') {
      const done = st.connect(UNITS.B.host, 6601);
      retry.answer(connected(UNITS.A)); // unit A answers only after the user chose B
      (await net.take('connect_bridge')).answer(connected(UNITS.B));
      await done;
    } else {
      await st.disconnect();
      retry.answer(connected(UNITS.A));
    }
    assert.equal(await waiting, undefined);
    const after = net.calls.slice(net.calls.indexOf(retry) + 1).filter((c) => c.method === 'connect_bridge');
    assert.deepEqual(after.map((c) => c.args[0]), userAction === 'connect' ? [UNITS.B.host] : [], userAction);
    assert.equal(st.connection.value.state, userAction === 'connect' ? 'connected' : 'idle', userAction);
    assert.equal(st.connection.value.host, userAction === 'connect' ? UNITS.B.host : '', userAction);
    assert.equal(st.reboot.value, null, `${userAction}: no wait is shown any more`);
  }
});

test('the telemetry timer starts no round while the previous one is still out', async () => {
  let tick = null;
  const { st, net, connectTo } = fresh({ every: (fn) => { tick = fn; return () => { tick = null; }; } });
  await connectTo(UNITS.A);
  tick();
  const first = await net.take('get_telemetry');
  tick();
  tick();
  assert.equal(net.calls.filter((c) => c.method === 'get_telemetry').length, 1);
  first.answer({ success: true, telemetry: telemetryOf(UNITS.A) });
  await when(st.telemetryHistory, (h) => h.cpu.length === 2, 'the first round');
  await new Promise((r) => setImmediate(r)); // the round's own end, after the sample is kept
  tick();
  assert.equal(net.calls.filter((c) => c.method === 'get_telemetry').length, 2);
  await st.disconnect();
  assert.equal(tick, null, 'disconnecting stops the timer');
});

test('update and restart records stay with their unit', async () => {
  const page = {};
  const standIn = createStandIn({ scanMs: 1, fastMs: 1, page });
  const st = createAppState(standIn, { every: () => () => {}, timing: { firstTryMs: 1, retryMs: 1, limitMs: 10000 } });
  Object.assign(page, { onOtaProgress: st.onOtaProgress, onRestartComplete: st.onRestartComplete });
  const [kitchen, garage] = ['192.168.68.21', '192.168.68.22'];

  await st.connect(kitchen, 6601);
  await st.startFlash({ type: 'online', link: 'https://updates.invalid/x.gbl', version: '1.3.0' });
  await when(st.unitReboot, (rb) => rb?.phase === 'back', 'the updated unit back');
  assert.equal(st.unitReboot.value.installed, true);
  assert.equal(st.unitOta.value.complete, true);

  await st.connect(garage, 6601);
  assert.equal(st.unitReboot.value, null, 'no proof under another unit');
  assert.equal(st.unitOta.value, null, 'no progress bar under another unit');
  await st.connect(kitchen, 6601);
  assert.equal(st.unitReboot.value?.installed, true, 'the proof is still the updated unit\'s');

  // Another unit that answers at the same address is not the updated one.
  standIn.units[0].mac = '02:51:49:00:99:99';
  await st.connect(kitchen, 6601);
  assert.equal(st.unitReboot.value, null);
  assert.equal(st.unitOta.value, null);

  // A restart's "is back" banner ends with the connection it was about.
  await st.restartUnit();
  await when(st.unitReboot, (rb) => rb?.phase === 'back', 'the restarted unit back');
  await st.connect(garage, 6601);
  assert.equal(st.unitReboot.value, null);
  await st.connect(kitchen, 6601);
  assert.equal(st.unitReboot.value, null, 'no old "is back" banner after a new connect');
  await st.disconnect();
});

test('a lost connection is shown at once, tried again at growing intervals, and its return told', async () => {
  const refused = { success: false, error: '[Error 102] Connection error: Connection refused' };
  const C = { host: UNITS.A.host, name: 'unit-c', mac: '02:00:00:00:00:0C', cpu: 33.5 };
  const ways = [
    ['a telemetry round', (st, tick) => tick(), 'get_telemetry', '[Error 206] Telemetry query failed: Connection reset by peer'],
    ['a settings action', (st) => st.saveTxPower(5), 'set_tx_power', '[Error 101] Not connected to a device'],
  ];
  for (const [way, start, method, error] of ways) {
    for (const answering of [UNITS.A, C]) {
      const what = `${way}, ${answering.name} answers`;
      const waits = [];
      let tick = null;
      const { st, net, connectTo } = fresh({
        every: (fn) => { tick = fn; return () => { tick = null; }; },
        pause: (ms) => { waits.push(ms); return Promise.resolve(); },
      });
      await connectTo(UNITS.A);
      start(st, tick);
      (await net.take(method)).answer({ success: false, error });
      await when(st.connection, (c) => c.state === 'lost', `the loss after ${what}`);
      assert.deepEqual({ ...st.lost.value, tries: undefined },
        { host: UNITS.A.host, port: 6601, mac: UNITS.A.mac, name: 'unit-a', error, tries: undefined }, what);
      assert.equal(st.telemetry.value.cpu_total_percent, UNITS.A.cpu, 'the last values stay on show');
      assert.equal(tick, null, 'no more telemetry rounds');
      assert.match(st.logs.visibleAt(st.logs.visibleCount - 1).text, /unit-a.*10\.0\.0\.11:6601.*lost/);

      for (let i = 0; i < 2; i++) {
        (await net.take('connect_bridge')).answer(refused);
        await when(st.lost, (v) => v?.tries === i + 1, 'a failed try');
        assert.equal(st.connection.value.state, 'lost', 'still shown as lost while it is tried');
      }
      (await net.take('connect_bridge')).answer(connected(answering));
      await when(st.lost, (v) => v === null, 'the return');
      assert.deepEqual(waits, [1000, 2000, 4000], 'each try waits twice as long as the one before');
      assert.equal(st.connection.value.state, 'connected');
      assert.equal(st.status.value.hostname, answering.name);
      const last = st.logs.visibleAt(st.logs.visibleCount - 1).text;
      if (answering === UNITS.A) {
        assert.equal(st.otherUnit.value, null, what);
        assert.match(last, /unit-a.*back/);
        assert.ok(st.toasts.value.some((x) => String(x.text) === 'unit-a is back'), what);
      } else {
        assert.deepEqual(st.otherUnit.value,
          { host: C.host, port: 6601, name: 'unit-a', expected: UNITS.A.mac, found: C.mac }, what);
        assert.match(last, /Another unit.*02:00:00:00:00:0C/);
        assert.deepEqual(st.telemetryHistory.value.cpu, [C.cpu], 'nothing of the old unit is merged in');
      }
      await st.disconnect();
      assert.equal(st.otherUnit.value, null);
    }
  }
});

test('the log marks where each connected unit\'s lines begin, by name and address', async () => {
  const { st, connectTo } = fresh();
  await connectTo(UNITS.A);
  st.onLogMessage({ text: 'a line of unit-a', timestamp: 1 });
  await connectTo(UNITS.B);
  const texts = Array.from({ length: st.logs.visibleCount }, (_, i) => st.logs.visibleAt(i).text);
  const markers = texts.filter((x) => x.startsWith('——'));
  assert.equal(markers.length, 2, texts.join('\n'));
  assert.match(markers[0], /Connected to unit-a \(10\.0\.0\.11:6601\)/);
  assert.match(markers[1], new RegExp(`Connected to ${UNITS.B.name} \\(${UNITS.B.host.replaceAll('.', '\\.')}:6601\\)`));
  assert.ok(texts.indexOf('a line of unit-a') < texts.indexOf(markers[1]), 'the earlier unit\'s line comes before the marker');
});

test('disconnecting from a lost unit stops trying it', async () => {
  let resume = null;
  const { st, net, connectTo } = fresh({ pause: () => new Promise((r) => { resume = r; }) });
  await connectTo(UNITS.A);
  st.refreshStatus();
  (await net.take('get_status')).answer({ success: false, error: '[Error 201] Timeout querying status' });
  await when(st.connection, (c) => c.state === 'lost', 'the loss');
  await st.disconnect();
  resume();
  await new Promise((r) => setImmediate(r));
  assert.equal(net.calls.filter((c) => c.method === 'connect_bridge').length, 1, 'only the first connect');
  assert.equal(st.connection.value.state, 'idle');
  assert.equal(st.lost.value, null);
});

test('a connect or disconnect during a transfer or a restart wait asks first, naming the unit', async () => {
  const running = [
    ['a firmware transfer', { kind: 'update', name: 'unit-a', percent: 41 }, async (st, net) => {
      const started = st.startFlash({ type: 'local', file_path: '/tmp/a.gbl' });
      (await net.take('start_firmware_flash')).answer({ success: true });
      await started;
      st.onOtaProgress({ in_progress: true, state: 'FLASHING', stage: '41%', percent: 41, complete: false, error: null });
    }],
    ['a restart wait', { kind: 'restart', name: 'unit-a', percent: 0 }, async (st, net) => {
      st.onRestartComplete({ success: true, disconnected: true, host: UNITS.A.host });
      (await net.take('connect_bridge')).answer({ success: false, error: '[Error 102] Connection error: Connection refused' });
    }],
  ];
  for (const [what, work, begin] of running) {
    const asked = [];
    let answer = false;
    const { st, net, connectTo } = fresh({
      // The restart wait tries once, then waits until the test is over.
      timing: { firstTryMs: 0, retryMs: 1, limitMs: 120000 },
      pause: (ms) => (ms === 0 ? Promise.resolve() : new Promise(() => {})),
      confirmLeave: async (w) => (asked.push(w), answer),
    });
    await connectTo(UNITS.A);
    await begin(st, net);
    const before = net.calls.length;
    assert.deepEqual(await st.connect(UNITS.B.host, 6601), { success: false, cancelled: true }, what);
    await st.disconnect();
    assert.deepEqual(asked, [work, work], what);
    assert.equal(net.calls.length, before, `${what}: declined, nothing was called`);
    assert.deepEqual(st.runningWork(), work, `${what} still runs`);

    answer = true;
    const done = st.connect(UNITS.B.host, 6601);
    const c = await net.take('connect_bridge');
    assert.deepEqual(c.args, [UNITS.B.host, 6601], what);
    c.answer(connected(UNITS.B));
    await done;
    assert.equal(asked.length, 3, what);
  }
  const { st, net, connectTo } = fresh({ confirmLeave: () => assert.fail('nothing runs, nothing to ask') });
  await connectTo(UNITS.A);
  await st.disconnect();
  assert.equal(st.connection.value.state, 'idle');
});

test('closing the window asks first while a batch or a transfer runs; the batch lets the page switch units', async () => {
  const asked = [];
  let answer = false;
  const { st, net, connectTo } = fresh({ confirmLeave: async (w) => (asked.push(w), answer) });
  const settle = () => new Promise((r) => setImmediate(r));
  let closed = 0;
  const close = () => closed++;
  await connectTo(UNITS.A);
  assert.equal(st.confirmClose(close), true, 'nothing runs: the window closes at once');

  // B is in transfer, C waits its turn, D is done.
  const units = [
    { ip: UNITS.B.host, port: 6601, name: UNITS.B.name, state: 'running' },
    { ip: '10.0.0.13', port: 6601, name: 'unit-c', state: 'pending' },
    { ip: '10.0.0.14', port: 6601, name: 'unit-d', state: 'updated' },
  ];
  st.batchWork.onBatchProgress({ id: 1, running: true, units });
  assert.equal(st.confirmClose(close), false, 'the page asks the user instead');
  assert.equal(st.confirmClose(close), false, 'a second close while the question is open');
  await settle();
  assert.deepEqual(asked, [{ kind: 'batch', count: 2, closing: true }], 'asked once, counting the unfinished units');
  assert.equal(closed, 0, 'declined: the window stays');
  answer = true;
  assert.equal(st.confirmClose(close), false);
  await settle();
  assert.equal(closed, 1, 'agreed: the page closes the window');

  // Switching to a unit the batch has yet to finish asks; declined, nothing is called.
  asked.length = 0;
  answer = false;
  const before = net.calls.length;
  assert.deepEqual(await st.connect(UNITS.B.host, 6601), { success: false, cancelled: true });
  assert.deepEqual(asked, [{ kind: 'batch_unit', name: UNITS.B.name }]);
  assert.equal(net.calls.length, before);
  assert.equal(st.connection.value.host, UNITS.A.host, 'the active connection is untouched');
  // A unit the batch is done with: no question, and the page says the batch goes on.
  st.toasts.value.forEach((x) => st.dismissToast(x.id));
  const done = st.connect('10.0.0.14', 6601);
  (await net.take('connect_bridge')).answer(connected({ ...UNITS.B, host: '10.0.0.14', name: 'unit-d' }));
  await done;
  assert.equal(asked.length, 1, 'no question for a finished unit');
  assert.deepEqual(st.toasts.value.map((x) => String(x.text)), ['The batch update goes on: it uses its own connections to the units.']);
  await st.disconnect();
  assert.equal(st.toasts.value.length, 2, 'a disconnect says so too');

  // Once the batch is over, a close goes through; a firmware transfer asks again.
  st.batchWork.onBatchProgress({ id: 1, running: false, units: units.map((u) => ({ ...u, state: 'updated' })) });
  assert.equal(st.confirmClose(close), true);
  await connectTo(UNITS.A);
  const started = st.startFlash({ type: 'local', file_path: '/tmp/a.gbl' });
  (await net.take('start_firmware_flash')).answer({ success: true });
  await started;
  st.onOtaProgress({ in_progress: true, state: 'FLASHING', stage: '41%', percent: 41, complete: false, error: null });
  asked.length = 0;
  assert.equal(st.confirmClose(close), false);
  await settle();
  assert.deepEqual(asked, [{ kind: 'update', name: 'unit-a', percent: 41, closing: true }]);
  assert.equal(closed, 1);
});

test('an update failure stays in the firmware view with its reason, for its own unit only', async () => {
  const html = '[Error 407] Firmware file contains HTML instead of a GBL binary (download was likely redirected to an SSO login portal)';
  const cases = [
    [{ type: 'local', file_path: '/tmp/login.html' }, html, 'firmware.reason_not_gbl'],
    [{ type: 'online', link: 'https://updates.invalid/x.gbl', version: '1.3.0' }, html, 'firmware.reason_portal'],
    [{ type: 'local', file_path: '/tmp/empty.gbl' }, '[Error 407] Firmware data is empty', 'firmware.reason_empty'],
    [{ type: 'local', file_path: '/tmp/a.gbl' }, '[Error 408] Firmware transfer failed at 41 %', null],
  ];
  for (const [source, error, reason] of cases) {
    const { st, net, connectTo } = fresh();
    await connectTo(UNITS.A);
    const started = st.startFlash(source);
    (await net.take('start_firmware_flash')).answer({ success: true });
    await started;
    st.onOtaProgress({ in_progress: false, state: 'ERROR', stage: 'Upgrade halted on error', percent: 0, error, complete: false });
    st.toasts.value.forEach((x) => st.dismissToast(x.id));
    assert.deepEqual(st.firmwareFailure.value, { text: error, reason }, source.file_path ?? source.link);
  }

  // The transfer of unit A fails after the user has moved on to unit B.
  const { st, net, connectTo } = fresh();
  await connectTo(UNITS.A);
  const started = st.startFlash({ type: 'local', file_path: '/tmp/a.gbl' });
  (await net.take('start_firmware_flash')).answer({ success: true });
  await started;
  await connectTo(UNITS.B);
  st.onOtaProgress({ in_progress: false, state: 'ERROR', stage: 'Upgrade halted on error', percent: 41, error: '[Error 408] Timeout', complete: false });
  assert.equal(st.firmwareFailure.value, null);
  assert.equal(st.unitOta.value, null);
  assert.equal(st.results.value.firmware, undefined);
});
