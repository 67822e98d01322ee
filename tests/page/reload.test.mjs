// A page loaded again while a restart runs or has just ended follows it from the
// application's snapshot, as if its result had arrived; the start-up calls of an event stream
// opened again do not load the page twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStandIn } from '../../web/js/standin.js';
import { createAppState } from '../../web/js/state.js';

const until = async (cond, what) => {
  const end = Date.now() + 10000;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 2));
  }
};

// The session storage the browser keeps across a reload.
function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}

// A stand-in whose pushed results reach whichever page listens now (none during a reload).
function setup(restartMs) {
  const listener = { page: null };
  const page = {
    onRestartComplete: (m) => listener.page?.onRestartComplete(m),
    onOtaProgress: (m) => listener.page?.onOtaProgress(m),
    onLogMessage: (m) => listener.page?.onLogMessage(m),
  };
  const standIn = createStandIn({ scanMs: 5, fastMs: 5, restartMs, page });
  const storage = memoryStorage();
  const open = () => {
    const s = createAppState(standIn, {
      storage, every: () => () => {}, timing: { firstTryMs: 5, retryMs: 5, limitMs: 5000 },
    });
    listener.page = s;
    return s;
  };
  return { standIn, listener, open };
}

test('a restart result sent while the page was reloading is found and followed by the new page', async () => {
  const { listener, open } = setup(30);
  const before = open();
  await before.loadStart();
  await before.connect('192.168.68.21', 6601);
  await before.restartUnit();
  listener.page = null; // the page goes away; the result comes while none listens
  await new Promise((r) => setTimeout(r, 60));

  const after = open();
  await after.loadStart();
  await until(() => after.reboot.value?.phase === 'back', 'the unit back');
  assert.equal(after.reboot.value.reason, 'restart');
  assert.equal(after.connection.value.state, 'connected');
  assert.equal(after.connection.value.host, '192.168.68.21');
});

test('a restart result that reached the page just before a reload is followed to the end by the new page', async () => {
  const { listener, open } = setup(30);
  const before = open();
  await before.loadStart();
  await before.connect('192.168.68.21', 6601);
  await before.restartUnit();
  // The result reaches this page, which is reloaded at once, before the unit is back.
  let reloaded = false;
  listener.page = {
    onRestartComplete: (m) => {
      before.onRestartComplete(m);
      reloaded = true;
      listener.page = null;
    },
  };
  await until(() => reloaded, 'the result at the old page');

  const after = open();
  await after.loadStart();
  await until(() => after.reboot.value?.phase === 'back', 'the unit back');
  assert.equal(after.reboot.value.reason, 'restart');
  assert.equal(after.connection.value.host, '192.168.68.21');
});

test('a restart still running at the reload is watched until it ends', async () => {
  const { listener, standIn, open } = setup(150);
  const before = open();
  await before.loadStart();
  await before.connect('192.168.68.21', 6601);
  await before.restartUnit();
  listener.page = null;

  const after = open();
  listener.page = null; // its result is lost too
  await after.loadStart();
  assert.equal(after.reboot.value?.phase, 'restarting', 'the running restart is shown');
  await until(() => after.reboot.value?.phase === 'back', 'the unit back');
  assert.ok(standIn.calls.filter((c) => c.method === 'get_restart_status').length > 2, 'polled');
  assert.equal(after.connection.value.state, 'connected');
});

test('a restart result that comes while the reloaded page is still loading is not undone by the load', async () => {
  const { listener, standIn, open } = setup(20);
  const before = open();
  await before.loadStart();
  await before.connect('192.168.68.21', 6601);
  await before.restartUnit();
  // The new page's stream is open at once, but one of its start-up answers comes late: the
  // status it read (still connected) is older than the restart's result.
  const call = standIn.call.bind(standIn);
  standIn.call = (method, args) =>
    method === 'get_logs' ? new Promise((r) => setTimeout(r, 80)).then(() => call(method, args)) : call(method, args);
  const ticks = [];
  const after = createAppState(standIn, {
    every: (fn) => (ticks.push(fn), () => ticks.splice(ticks.indexOf(fn), 1)),
    timing: { firstTryMs: 150, retryMs: 5, limitMs: 5000 },
  });
  listener.page = after;
  await after.loadStart();
  standIn.call = call;
  for (const tick of [...ticks]) await tick(); // a telemetry round meanwhile
  await until(() => after.reboot.value?.phase === 'back' || after.reboot.value?.phase === 'lost', 'the wait to end');
  assert.equal(after.reboot.value.phase, 'back');
  assert.equal(after.connection.value.state, 'connected');
  assert.equal(after.lost.value, null, 'not taken for a lost connection');
});

test('an earlier restart that this page did not ask for is not followed on load', async () => {
  const { open } = setup(5);
  const first = open();
  await first.loadStart();
  await first.connect('192.168.68.21', 6601);
  await first.restartUnit();
  await until(() => first.reboot.value?.phase === 'back', 'the first page to see it through');
  await first.disconnect();

  const later = open();
  await later.loadStart();
  assert.equal(later.reboot.value, null);
  assert.equal(later.connection.value.state, 'idle');
});

test('the start-up calls of a stream opened again load nothing twice and scan once', async () => {
  const { standIn, open } = setup(5);
  const s = open();
  await s.startPage();
  await s.startupScan();
  standIn.pushLog('zigbee: joined', 1797820800.5);
  const count = (m) => standIn.calls.filter((c) => c.method === m).length;
  const before = { scans: count('discover_devices'), logs: count('get_logs') };

  await s.startPage();
  await s.startupScan();
  assert.deepEqual({ scans: count('discover_devices'), logs: count('get_logs') }, before);
  assert.equal(s.scan.value.running, false);
  assert.equal(s.logs.visibleAt(s.logs.visibleCount - 1).timestamp, 1797820800.5, 'the line keeps its time');
  await s.scanDevices(); // the user's own scan still runs
  assert.equal(count('discover_devices'), before.scans + 1);
});
