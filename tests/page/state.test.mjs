// The page's state and actions against the stand-in application: start-up, scanning,
// connecting, settings results, Zigbee results per unit, logs, and the proof after a
// firmware update or a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStandIn } from '../../web/js/standin.js';
import { language } from '../../web/js/i18n.js';
import { createAppState } from '../../web/js/state.js';

const page = {
  onLogMessage: (m) => s.onLogMessage(m),
  onOtaProgress: (m) => s.onOtaProgress(m),
  onRestartComplete: (m) => s.onRestartComplete(m),
};
const standIn = createStandIn({ scanMs: 20, fastMs: 5, language: 'hu', page });
const s = createAppState(standIn, { timing: { firstTryMs: 5, retryMs: 10, limitMs: 2000 } });

const until = async (cond, ms = 2000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 5));
  }
};

test('start-up restores the language, pre-fills the address and loads the log history', async () => {
  await s.loadStart();
  assert.equal(language.value, 'hu');
  assert.equal(s.manual.value.host, '192.168.68.');
  assert.equal(s.appInfo.value.min_firmware_version, '1.0.1');
  assert.equal(s.logs.size, 2);
  assert.deepEqual(s.saved.value, []);
});

test('a scan runs once at a time and lists every unit', async () => {
  const calls = () => standIn.calls.filter((c) => c.method === 'discover_devices').length;
  const before = calls();
  const first = s.scanDevices();
  assert.equal(s.scan.value.running, true);
  await s.scanDevices(); // ignored while the first runs
  await first;
  assert.equal(calls() - before, 1);
  assert.deepEqual(standIn.calls.find((c) => c.method === 'discover_devices').args, [4.0]);
  assert.deepEqual(s.discovered.value.map((d) => d.ip), ['192.168.68.21', '192.168.68.22', '192.168.68.23']);
  assert.equal(s.scan.value.running, false);
});

test('connecting keeps the read status, and a failure shows the error as given', async () => {
  const bad = await s.connect('192.168.68.99', 6601);
  assert.equal(bad.success, false);
  assert.equal(s.connection.value.state, 'idle');
  assert.equal(s.connection.value.error, '[Error 102] Connection error: Connection refused');

  const r = await s.connect('192.168.68.21', 6601);
  assert.equal(r.success, true);
  assert.equal(s.connection.value.state, 'connected');
  assert.equal(s.status.value.hostname, 'qiro-kitchen');
  assert.equal(s.telemetryHistory.value.cpu.length, 1);
  await s.refreshTelemetry();
  assert.equal(s.telemetryHistory.value.cpu.length, 2);
  await until(() => s.saved.value.length === 1);

  const other = await s.connect('192.168.68.98', 6601);
  assert.equal(other.success, false);
  assert.equal(s.connection.value.state, 'connected', 'a failed attempt elsewhere keeps the unit');
  assert.equal(s.connection.value.host, '192.168.68.21');
  assert.equal(s.status.value.hostname, 'qiro-kitchen');
});

test('settings results show the value read back or the numbered error verbatim', async () => {
  await s.saveHostname('  garage-2  ');
  assert.equal(s.results.value.hostname.ok, true);
  assert.equal(String(s.results.value.hostname.text), 'A gépnév mostantól „garage-2”');
  await s.saveTxPower(31);
  assert.deepEqual(s.results.value.tx_power, {
    ok: false,
    text: '[Error 302] Set TX power failed: TX power must be between -30 and +30 dBm',
  });
  await s.saveBridgeMode({ mode: 1, target_ip: '192.168.68.2', auto_discover: false });
  const call = standIn.calls.filter((c) => c.method === 'save_config').at(-1);
  assert.deepEqual(call.args, [1, '192.168.68.2', false]);
  assert.match(String(s.results.value.bridge_mode.text), /Távoli.*192\.168\.68\.2/);
  await s.saveNetwork({ mode: 'DHCP', ip: '', netmask: '', gateway: '', dns: '' });
  const net = standIn.calls.filter((c) => c.method === 'set_network_config').at(-1);
  assert.deepEqual(net.args, ['DHCP', null, null, null, null, null], 'empty fields are sent as absent');
  assert.ok(s.toasts.value.some((x) => !x.ok && x.text.startsWith('[Error 302]')));
});

test('a Zigbee action reaches the ticked units and reports each one', async () => {
  s.selection.value = new Set();
  s.toggleSelected('192.168.68.21:6601');
  s.toggleSelected('192.168.68.23:6601');
  s.toggleSelected('192.168.68.22:6601');
  s.toggleSelected('192.168.68.22:6601'); // ticked and unticked again
  await s.zigbeeAction('join');
  const call = standIn.calls.filter((c) => c.method === 'zigbee_network_action').at(-1);
  assert.deepEqual(call.args, ['join', [{ ip: '192.168.68.21', port: 6601 }, { ip: '192.168.68.23', port: 6601 }]]);
  const r = s.zigbeeResults.value;
  assert.equal(r.success, false);
  assert.equal(r.error, '[Error 316] Failed on 1 of 2 units');
  assert.deepEqual(r.results.map((x) => [x.ip, x.success]), [['192.168.68.21', true], ['192.168.68.23', false]]);
  assert.equal(r.results[1].error, '[Error 307] Network steering is not supported in Recovery Mode');
});

test('log lines are buffered at once and shown once per frame, filtered and bounded', async () => {
  s.setLogFilter('');
  const version = s.logVersion.value;
  for (let i = 0; i < 500; i++) standIn.pushLog(i % 2 ? `odd ${i}` : `even ${i}`, 1000 + i);
  await until(() => s.logVersion.value > version);
  assert.equal(s.logVersion.value, version + 1, 'one view update for the whole burst');
  s.setLogFilter('ODD');
  assert.equal(s.logs.visibleCount, 250);
  assert.equal(s.logs.visibleAt(0).text, 'odd 1');
  standIn.pushLog('<img src=x onerror=alert(1)> odd', 2000);
  assert.equal(s.logs.visibleAt(s.logs.visibleCount - 1).text, '<img src=x onerror=alert(1)> odd');
  await s.copyLogs(s.visibleLogText(() => 'T'));
  const copy = standIn.calls.filter((c) => c.method === 'copy_to_clipboard').at(-1);
  assert.equal(copy.args[0].split('\n').length, 251);
  assert.ok(copy.args[0].startsWith('T  odd 1\n'));
  await s.clearLogs();
  assert.equal(s.logs.size, 0);
  s.setLogFilter('');
});

test('in the browser window Copy writes to the browser\'s own clipboard, never the application\'s', async () => {
  const hs = createAppState({ name: 'http', call: (method, args) => standIn.call(method, args) });
  const written = [];
  const clipboard = { writeText: async (text) => { written.push(text); } };
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  Object.defineProperty(globalThis, 'navigator', { value: { clipboard }, configurable: true });
  const serverCopies = () => standIn.calls.filter((c) => c.method === 'copy_to_clipboard').length;
  const before = serverCopies();
  try {
    await hs.copyLogs('T  one\nT  two');
    assert.deepEqual(written, ['T  one\nT  two']);
    assert.equal(hs.toasts.value.at(-1).ok, true);
    // A browser that refuses says so; the copy does not go to the application's clipboard.
    clipboard.writeText = () => { throw new Error('Document is not focused.'); };
    await hs.copyLogs('T  three');
    assert.deepEqual(hs.toasts.value.at(-1), { ...hs.toasts.value.at(-1), text: 'Document is not focused.', ok: false });
    assert.equal(serverCopies(), before);
  } finally {
    if (saved) Object.defineProperty(globalThis, 'navigator', saved);
    else delete globalThis.navigator;
  }
});

test('during a flood the view is told of new lines twice a second, and a lone line at once', async () => {
  const start = s.logVersion.value;
  const began = Date.now();
  while (Date.now() - began < 1300) {
    for (let i = 0; i < 20; i++) standIn.pushLog(`flood ${i}`);
    await new Promise((r) => setTimeout(r, 5));
  }
  const updates = s.logVersion.value - start;
  assert.ok(updates >= 2 && updates <= 5, `${updates} view updates in 1.3 s of flood`);
  await new Promise((r) => setTimeout(r, 600)); // the flood's last lines are shown
  const settled = s.logVersion.value;
  standIn.pushLog('one line'); // the last update showed many lines: this one waits its turn
  standIn.pushLog('and another');
  await until(() => s.logVersion.value === settled + 1);
  const quiet = s.logVersion.value;
  standIn.pushLog('a lone line');
  const t0 = Date.now();
  await until(() => s.logVersion.value === quiet + 1);
  assert.ok(Date.now() - t0 < 200, 'a line after a quiet moment is shown at the next frame');
  await s.clearLogs();
});

test('a firmware update ends with proof: the unit back, its running version and boot reason', async () => {
  await s.connect('192.168.68.21', 6601);
  const stages = [];
  const seen = (st) => stages.push(st.state);
  const orig = page.onOtaProgress;
  page.onOtaProgress = (m) => { seen(m); return orig(m); };
  const r = await s.startFlash({ type: 'online', link: 'https://updates.invalid/x.gbl', version: '1.3.0' });
  assert.equal(r.success, true);
  await until(() => s.reboot.value?.phase === 'back');
  page.onOtaProgress = orig;
  assert.ok(stages.includes('FLASHING') && stages.includes('VERIFYING'));
  assert.equal(s.ota.value.complete, true);
  assert.equal(s.connection.value.state, 'connected', 'reconnected after the reboot');
  assert.equal(s.reboot.value.version, '1.3.0');
  assert.equal(s.reboot.value.before, '1.2.0');
  assert.equal(s.reboot.value.boot_reason, 'OTA_INSTALLED');
  assert.equal(s.reboot.value.installed, true);
  const flash = standIn.calls.find((c) => c.method === 'start_firmware_flash');
  assert.deepEqual(flash.args, ['online', '', 'stable', 'https://updates.invalid/x.gbl']);
});

test('a refused update shows the numbered error and no proof is awaited', async () => {
  await s.disconnect();
  const r = await s.startFlash({ type: 'local', file_path: '/tmp/x.gbl' });
  assert.equal(r.success, false);
  assert.equal(s.results.value.firmware.text, '[Error 101] Not connected to a device');
  assert.equal(s.reboot.value, null);
  assert.equal(s.ota.value, null);
});

test('a restart drops the connection and reconnects when the unit answers again', async () => {
  await s.connect('192.168.68.21', 6601);
  await s.restartUnit();
  await until(() => s.reboot.value?.phase === 'back');
  assert.equal(s.reboot.value.reason, 'restart');
  assert.equal(s.connection.value.state, 'connected');
  await s.disconnect();
});

test('a restart result that arrives before the restart call\'s answer is still followed', async () => {
  await s.connect('192.168.68.21', 6601);
  s.reboot.value = null;
  await s.onRestartComplete({ in_progress: false, success: true, disconnected: true, error: null, host: '192.168.68.21', generation: 3 });
  assert.equal(s.reboot.value.phase, 'back');
  assert.equal(s.connection.value.state, 'connected');
  await s.disconnect();
});

test('a page loaded again while the application is connected shows that unit again', async () => {
  await s.connect('192.168.68.22', 6601);
  // What a reload leaves: the application connected, the page's own state empty.
  s.connection.value = { state: 'idle', host: '', port: 6601, error: null };
  s.status.value = null;
  await s.loadStart();
  assert.equal(s.connection.value.state, 'connected');
  assert.equal(s.connection.value.host, '192.168.68.22');
  assert.equal(s.status.value.hostname, 'qiro-garage');
  await s.disconnect();
  await s.loadStart();
  assert.equal(s.connection.value.state, 'idle', 'nothing is adopted without a connection');
});

test('a unit that never comes back is reported as lost with the last error', async () => {
  Object.assign(s.rebootTiming, { limitMs: 60 });
  s.reboot.value = { reason: 'restart' };
  const back = await s.waitForUnit('192.168.68.99', 6601, 'restart');
  assert.equal(back, false);
  assert.equal(s.reboot.value.phase, 'lost');
  assert.equal(s.reboot.value.lastError, '[Error 102] Connection error: Connection refused');
  Object.assign(s.rebootTiming, { limitMs: 2000 });
});
