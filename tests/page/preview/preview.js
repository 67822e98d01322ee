// A preview of the page with the stand-in application behind it, for screenshots in a
// headless browser. The address's fragment picks what to show, for example
//   preview.html#lang=el&unit=192.168.68.21&view=settings&logs=200
// Nothing here reaches a network: the stand-in answers every call in memory.
import { registerTransport } from '../../../web/js/transport.js';
import { createStandIn } from '../../../web/js/standin.js';
import { app as state } from '../../../web/js/main.js';
import { setLanguage } from '../../../web/js/i18n.js';

const params = new URLSearchParams(location.hash.slice(1));
const standIn = createStandIn({ scanMs: Number(params.get('scanms') ?? 4000), language: params.get('lang') ?? 'en',
  batchMs: Number(params.get('batchms') ?? 60) });
registerTransport(standIn);
window.qiroStandIn = standIn;

// The next frame; under the headless browser's virtual time a frame may not come, so a
// timer stands in for it as it does for the signals library.
const frame = () => new Promise((resolve) => {
  let timer = 0;
  const done = () => { clearTimeout(timer); resolve(); };
  timer = setTimeout(done, 50);
  requestAnimationFrame(done);
});

async function run() {
  // More units for batch work (extra=N), one that drops out of a batch transfer
  // (batchfail=IP) and one that comes back from it with its old version (batchold=IP).
  for (let i = 0; i < Number(params.get('extra') ?? 0); i++) {
    const [base] = standIn.units;
    standIn.units.push({ ...base, ip: `192.168.68.${31 + i}`, hostname: `qiro-shed-${i + 1}`,
      mac: `02:51:49:00:60:${(16 + i).toString(16).toUpperCase()}`, fw_version: '1.2.0', peer_ip: null });
  }
  for (const [key, flag] of [['batchfail', 'batchFail'], ['batchold', 'batchOld']]) {
    const u = standIn.units.find((x) => x.ip === params.get(key));
    if (u) u[flag] = true;
  }
  await window.startApp();
  const scan = window.scanDevices();
  if (params.get('scanwait') !== '0') await scan;
  // A flood of found units and the report of a scan that ignored more of them.
  const flood = Number(params.get('flood') ?? 0);
  if (flood) {
    state.discovered.value = Array.from({ length: flood }, (_, i) => ({
      ip: `10.1.${i >> 8}.${i & 255}`, config_port: 6601, hostname: `fake-${i}`, model: 'MG24',
      fw_version: i % 7 ? '1.2.0' : '1.0.0', update_required: !(i % 7), bridge_mode_name: i % 3 ? 'MASTER' : 'REMOTE',
      role_name: i % 5 ? 'ROUTER' : 'COORDINATOR', proto_version_str: '0.9.5', connected_peers: i % 3, max_peers: 4,
      // One unit in ten stopped answering a while ago.
      last_seen: Date.now() / 1000 - (i % 10 ? 0 : 3600),
    }));
    window.onDiscoveryFlood({ per_sender_limit: 8, unit_limit: 4096, senders: [{ address: '10.1.2.3', ignored: 59992 }],
      unlisted_senders: 0, over_unit_limit: 0, ignored: 59992 });
  }
  const unit = params.get('unit');
  // Values the unit goes on reporting whatever it acknowledges, e.g. reports=tx_power:10,role:0
  const reports = (params.get('reports') ?? '').split(',').filter(Boolean).map((kv) => kv.split(':'));
  if (unit && reports.length) {
    standIn.units.find((u) => u.ip === unit).reports = Object.fromEntries(reports.map(([k, v]) => [k, /^-?\d+$/.test(v) ? Number(v) : v]));
  }
  if (unit) {
    await state.connect(unit, 6601);
    for (let i = 0; i < 40; i++) await state.refreshTelemetry();
  }
  for (const k of (params.get('select') ?? '').split(',').filter(Boolean)) state.toggleSelected(`${k}:6601`);
  const n = Number(params.get('logs') ?? 0);
  for (let i = 0; i < n; i++) {
    standIn.pushLog(i === 3 ? '<img src=x onerror=alert(1)> hostile line' : `zigbee: frame ${i} from 0x${(0x4f21 + i).toString(16)} lqi=${200 + (i % 50)} rssi=-${40 + (i % 30)}`, 1797820800 + i * 0.137);
  }
  if (params.get('view')) state.view.value = params.get('view');
  const act = params.get('act');
  if (act === 'join') await state.zigbeeAction('join');
  if (act === 'batch') await state.batchWork.startBatch();
  if (act === 'apply-preview' || act === 'apply') {
    state.batchWork.applyChange.value = { setting: 'hostname', pattern: 'garage-{n}' };
    await state.batchWork.previewApply();
    if (act === 'apply') await state.batchWork.applyToUnits();
  }
  if (act === 'firmware') await state.checkFirmware('dev');
  if (act === 'flash') {
    await state.checkFirmware('stable');
    await state.startFlash({ type: 'online', link: 'https://updates.invalid/mg24/1.3.0.gbl', version: '1.3.0' });
  }
  // The unit stops answering (it goes away from the network).
  if (act === 'lost') {
    standIn.units.find((u) => u.ip === unit).gone = true;
    await state.refreshTelemetry();
  }
  // An update of the unit, then a switch to another unit.
  if (act === 'flash-switch') {
    await state.startFlash({ type: 'online', link: 'https://updates.invalid/mg24/1.3.0.gbl', version: '1.3.0' });
    await new Promise((resolve) => { const stop = state.reboot.subscribe((rb) => rb?.phase === 'back' && (resolve(), queueMicrotask(() => stop()))); });
    await state.connect(params.get('next'), 6601);
    if (params.get('return')) await state.connect(unit, 6601);
  }
  // A click on another unit halfway through an update.
  if (act === 'leave') {
    await state.startFlash({ type: 'online', link: 'https://updates.invalid/mg24/1.3.0.gbl', version: '1.3.0' });
    await new Promise((resolve) => { const stop = state.ota.subscribe((o) => o?.percent >= 50 && (resolve(), queueMicrotask(() => stop()))); });
    state.connect(params.get('next'), 6601);
  }
  // An unsaved edit, then a factory reset: the forms show what the unit holds afterwards.
  // The forms' values are written to body[data-probe] for the page's DOM test.
  if (act === 'reset-form') {
    await frame();
    const input = document.getElementById('hostname');
    input.value = 'draft-name';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    const [status, config] = [state.status.value, state.config.value];
    await state.factoryReset();
    await new Promise((resolve) => {
      const stops = [];
      const check = () => state.status.value !== status && state.config.value !== config && (resolve(), queueMicrotask(() => stops.forEach((f) => f())));
      stops.push(state.status.subscribe(check), state.config.subscribe(check));
    });
    await frame();
    await frame();
    const checked = (name) => document.querySelector(`input[name="${name}"]:checked`)?.value;
    document.body.dataset.probe = JSON.stringify({ hostname: document.getElementById('hostname').value,
      mode: checked('bridge-mode'), role: checked('role'), tx_power: document.getElementById('tx-power').value });
  }
  // An update that fails (a web page chosen as the image, or no unit connected); the toast
  // is gone when the page is shown.
  if (act === 'flash-fail') {
    await state.startFlash({ type: 'local', file_path: params.get('file') ?? '/home/user/login.html' });
    if (state.ota.value) await new Promise((resolve) => { const stop = state.ota.subscribe((o) => o?.state === 'ERROR' && (resolve(), queueMicrotask(() => stop()))); });
    state.toasts.value = [];
  }
  // A local image chosen in the firmware view (its name says what it holds, see the stand-in).
  if (act === 'pick') {
    standIn.chooseFile(params.get('file') ?? '/home/user/qiro-mg24-1.3.0.gbl');
    await state.pickLocalFile();
  }
  // A backup file of another model compared with the unit (act=restore), then applied with
  // the transmit power refused by the unit (act=restore-apply).
  if (act === 'restore' || act === 'restore-apply') {
    const u = standIn.units.find((x) => x.ip === unit);
    const other = standIn.units.find((x) => x.ip !== unit && !x.recovery);
    standIn.chooseBackup('hall-east-2027-01-03.json', standIn.backupOf({
      ...other, hostname: 'hall-east', role: 1, tx_power: 4, bridge_mode: 1, master_ip: '10.0.7.20' }));
    await state.backup.chooseRestore();
    if (act === 'restore-apply') {
      u.refuse = ['tx_power_dbm'];
      await state.backup.applyRestore(true);
    }
    state.toasts.value = [];
    await frame();
    document.getElementById('restore-file')?.scrollIntoView();
  }
  // The scan targets editor open with a block, a range and a bad line.
  if (act === 'targets') {
    await state.scanTargets.save('10.0.2.0/24\n10.0.3.10-10.0.3.90');
    const details = document.getElementById('scan-targets');
    details.open = true;
    await frame();
    const area = document.getElementById('scan-targets-text');
    area.value = '10.0.2.0/24\n10.0.3.10-10.0.3.90\n10.0.0.0/16\nrouter-b';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    document.getElementById('scan-targets-save')?.scrollIntoView({ block: 'end' });
  }
  if (act === 'invalid') {
    document.getElementById('hostname').value = 'x'.repeat(40);
    document.getElementById('hostname').dispatchEvent(new Event('input', { bubbles: true }));
    await state.saveTxPower(31);
  }
  // A flood that fills the log, Pause, and more lines while paused. What the paused list
  // shows is written to body[data-probe]: the rows drawn inside the list's box, the last of
  // them and the "new lines" badge.
  if (act === 'pause-flood') {
    const line = (i) => `zigbee: flood ${i}`;
    for (let i = 0; i < 20500; i++) standIn.pushLog(line(i), 1797820800 + i / 1000);
    await frame();
    await frame();
    document.getElementById('log-pause').click();
    for (let i = 20500; i < 21734; i++) standIn.pushLog(line(i), 1797820800 + i / 1000);
    await frame();
    await frame();
    const box = document.querySelector('.log-list').getBoundingClientRect();
    const inBox = [...document.querySelectorAll('.log-row')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    document.body.dataset.probe = JSON.stringify({ rows: inBox.length,
      last: inBox.at(-1)?.querySelector('.log-text').textContent, badge: document.getElementById('log-paused-new')?.textContent });
  }
  // A line longer than a row shows: the row, then a click on it, shows the whole line.
  if (act === 'long-line') {
    standIn.pushLog(`long: ${'0123456789'.repeat(500)}`, 1797820900);
    await frame();
    await frame();
    const row = [...document.querySelectorAll('.log-row')].at(-1);
    const shown = row.querySelector('.log-text').textContent.length;
    row.querySelector('.log-more').click();
    await frame();
    document.body.dataset.probe = JSON.stringify({ shown, cut: row.classList.contains('cut'),
      whole: document.getElementById('log-line-text')?.textContent.length });
  }
  if (act === 'confirm') document.getElementById('factory-reset')?.click();
  // A result line and its toast, the lost connection's banner, then a switch of language (to
  // `to`); its own "Language changed" toast is dismissed so the older toast shows again.
  if (act === 'relang') {
    await state.pingUnit();
    standIn.units.find((u) => u.ip === unit).gone = true;
    await state.refreshTelemetry();
    await state.chooseLanguage(params.get('to'));
    state.dismissToast(state.toasts.value.at(-1).id);
    // The toast as drawn now: it expires before the page is dumped.
    await frame();
    document.body.dataset.probe = JSON.stringify({ toast: document.querySelector('.toast span')?.textContent ?? null });
  }
  // Changes the unit acknowledges; with `reports` it goes on reporting other values.
  if (act === 'mismatch') {
    await state.saveTxPower(20);
    await state.saveRole(1);
  }
  // A rename and a role change of the connected unit: the sidebar's rows follow.
  if (act === 'rename') {
    await state.saveHostname('qiro-renamed');
    await state.saveRole(1);
    await state.saveBridgeMode({ mode: 1, target_ip: '', auto_discover: true });
  }
  // Toasts against the controls and tables of each view, at the top and the bottom of the
  // scrolled view: the overlaps found go to body[data-probe].
  if (act === 'cover') {
    const overlaps = [];
    const look = async (where) => {
      await frame();
      await frame();
      const toast = document.querySelector('.toast')?.getBoundingClientRect();
      if (!toast) return overlaps.push(`${where}: no toast on show`);
      const hit = (r) => r.width > 0 && r.height > 0 && r.left < toast.right && toast.left < r.right && r.top < toast.bottom && toast.top < r.bottom;
      const content = document.querySelector('.content');
      const view = content.getBoundingClientRect();
      for (const el of content.querySelectorAll('button, input, select, table, .result')) {
        const box = el.getBoundingClientRect();
        // Only the part within the view's visible area can be covered: the view clips the rest.
        const r = { left: box.left, right: box.right, width: box.width,
          top: Math.max(box.top, view.top), bottom: Math.min(box.bottom, view.bottom) };
        r.height = r.bottom - r.top;
        if (hit(r)) overlaps.push(`${where}: ${el.id || el.tagName.toLowerCase()}`);
      }
    };
    for (const v of ['settings', 'zigbee', 'firmware']) {
      state.view.value = v;
      if (v === 'zigbee') await state.zigbeeAction('join');
      else await state.saveTxPower(31);
      const content = document.querySelector('.content');
      await look(`${v} top`);
      content.scrollTop = content.scrollHeight;
      await look(`${v} bottom`);
    }
    document.body.dataset.probe = JSON.stringify(overlaps);
  }
  // The event stream opened again: the application runs its start-up script once more.
  if (act === 'reconnect') {
    const count = (m) => standIn.calls.filter((c) => c.method === m).length;
    const stamp = () => state.logs.size && state.logs.visibleAt(state.logs.visibleCount - 1).timestamp;
    const before = { scans: count('discover_devices'), logs: count('get_logs'), first: stamp() };
    await window.startApp();
    await window.scanDevices();
    document.body.dataset.probe = JSON.stringify({
      before, scans: count('discover_devices'), logs: count('get_logs'), first: stamp(), running: state.scan.value.running,
    });
  }
  if (params.get('lang')) setLanguage(params.get('lang'));
  // Shows the control with this id, for a screenshot of what is beside it.
  if (params.get('scroll')) {
    await frame();
    document.getElementById(params.get('scroll'))?.scrollIntoView({ block: 'center' });
  }
  document.title = 'ready';
}
run();
