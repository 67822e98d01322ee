// After each change the page shows what the unit reads back; a unit that acknowledges a
// change but goes on reporting something else gets a warning beside the control. Zigbee runs
// report each unit as its turn comes, and a new run starts with a fresh table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStandIn } from '../../web/js/standin.js';
import { setLanguage } from '../../web/js/i18n.js';
import { createAppState } from '../../web/js/state.js';

setLanguage('en');

// Each case: a change, the values the unit keeps reporting instead, the text when the unit
// takes the change, and the warning when it does not.
const CASES = [
  { name: 'transmit power', key: 'tx_power', run: (s) => s.saveTxPower(20), reports: { tx_power: 10 },
    ok: 'Transmit power set to +20 dBm', warn: 'The unit acknowledged but reports +10 dBm' },
  { name: 'role', key: 'role', run: (s) => s.saveRole(1), reports: { role: 0 },
    ok: 'The unit now reports the role Router', warn: 'The unit acknowledged but reports Coordinator' },
  { name: 'mode', key: 'bridge_mode', reports: { bridge_mode: 0 },
    run: (s) => s.saveBridgeMode({ mode: 1, target_ip: '192.168.68.2', auto_discover: false }),
    ok: 'Saved. Mode: Remote; Master: 192.168.68.2', warn: 'The unit acknowledged but reports Master' },
  { name: 'Master IP', key: 'bridge_mode', reports: { master_ip: '192.168.68.9' },
    run: (s) => s.saveBridgeMode({ mode: 1, target_ip: '192.168.68.2', auto_discover: false }),
    ok: 'Saved. Mode: Remote; Master: 192.168.68.2',
    warn: 'The unit acknowledged but reports Remote, 192.168.68.9' },
  { name: 'Master IP cleared', key: 'reset_target', reports: { master_ip: '192.168.68.9' },
    run: (s) => s.clearMasterIp(), ok: 'Master IP cleared', warn: 'The unit acknowledged but reports 192.168.68.9' },
  { name: 'hostname', key: 'hostname', run: (s) => s.saveHostname(' qiro-porch '), reports: { hostname: 'qiro-kitchen' },
    ok: 'Hostname is now “qiro-porch”', warn: 'The unit acknowledged but reports qiro-kitchen' },
  { name: 'IP settings', key: 'network', reports: { ip_mode: 0 },
    run: (s) => s.saveNetwork({ mode: 'STATIC', ip: '192.168.68.21', netmask: '255.255.255.0', gateway: '', dns: '' }),
    ok: 'The unit now reports Static, address 192.168.68.21', warn: 'The unit acknowledged but reports DHCP, 192.168.68.21' },
];

async function connected(reports) {
  const standIn = createStandIn({ scanMs: 5, fastMs: 5, page: {} });
  const unit = standIn.units[0];
  unit.reports = reports;
  const s = createAppState(standIn, { every: () => () => {} });
  await s.connect(unit.ip, unit.port);
  return { s, standIn };
}

test('each change shows the value read back, and a value other than the one asked is a warning', async () => {
  for (const c of CASES) {
    const good = await connected({});
    await c.run(good.s);
    const taken = good.s.results.value[c.key];
    assert.deepEqual({ ...taken, text: String(taken?.text) }, { ok: true, text: c.ok }, `${c.name}: taken`);

    const odd = await connected(c.reports);
    await c.run(odd.s);
    const refused = odd.s.results.value[c.key];
    assert.deepEqual({ ...refused, text: String(refused?.text) }, { ok: false, warn: true, text: c.warn }, `${c.name}: not taken`);
    assert.ok(odd.s.toasts.value.some((x) => String(x.text) === c.warn && !x.ok), `${c.name}: the warning is told`);
  }
});

test('a read-back that answers after the user went to another unit shows nothing there', async () => {
  const { s, standIn } = await connected({ tx_power: 10 });
  let release;
  const held = new Promise((r) => (release = r));
  const call = standIn.call.bind(standIn);
  standIn.call = (method, args) => (method === 'get_status' ? held.then(() => call(method, args)) : call(method, args));
  const change = s.saveTxPower(20);
  await new Promise((r) => setTimeout(r, 10));
  standIn.call = call;
  await s.connect('192.168.68.22', 6601);
  release();
  await change;
  assert.equal(s.results.value.tx_power, undefined, 'no warning under the other unit');
  assert.equal(s.status.value.hostname, 'qiro-garage');
});

test('a Zigbee run shows each unit as its turn comes, by name and address, and a new run starts afresh', async () => {
  const standIn = createStandIn({ scanMs: 5, fastMs: 5, page: {} });
  const s = createAppState(standIn, { every: () => () => {} });
  await s.scanDevices();
  const gates = [];
  const call = standIn.call.bind(standIn);
  standIn.call = (method, args) => {
    if (method !== 'zigbee_network_action') return call(method, args);
    return new Promise((r) => gates.push(r)).then(() => call(method, args));
  };
  const until = async (cond) => {
    const end = Date.now() + 5000;
    while (!cond()) {
      if (Date.now() > end) throw new Error('timed out waiting');
      await new Promise((r) => setTimeout(r, 2));
    }
  };
  const states = () => s.zigbeeResults.value.rows.map((x) => x.state);

  s.toggleSelected('192.168.68.21:6601');
  s.toggleSelected('192.168.68.23:6601');
  const first = s.zigbeeAction('join');
  await until(() => gates.length === 1);
  assert.deepEqual(states(), ['running', 'waiting']);
  assert.deepEqual(s.zigbeeResults.value.rows.map((x) => `${x.name} ${x.ip}:${x.port}`),
    ['qiro-kitchen 192.168.68.21:6601', '<img src=x onerror=alert(1)> 192.168.68.23:6601']);
  gates.shift()();
  await until(() => gates.length === 1);
  assert.deepEqual(states(), ['ok', 'running']);
  gates.shift()();
  await first;
  assert.deepEqual(states(), ['ok', 'err']);
  assert.equal(s.zigbeeResults.value.done, true);
  assert.ok(s.toasts.value.some((x) => String(x.text) === 'Failed on 1 of 2 units'));

  s.toggleSelected('192.168.68.23:6601');
  const second = s.zigbeeAction('leave');
  assert.equal(s.zigbeeResults.value.action, 'leave');
  assert.deepEqual(s.zigbeeResults.value.rows.map((x) => [x.ip, x.state]), [['192.168.68.21', 'running']],
    'the previous run\'s rows are gone at once');
  await until(() => gates.length === 1);
  gates.shift()();
  await second;
  assert.deepEqual(states(), ['ok']);
});
