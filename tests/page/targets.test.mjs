// Scan targets in the page: each line checked with the application's rules and named when
// it cannot be scanned, overlaps counted once, and the stored targets scanned beside the
// broadcast with their units in the same list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkTargets, tidyTarget } from '../../web/js/targets.js';
import { createStandIn, defaultUnits } from '../../web/js/standin.js';
import { createAppState } from '../../web/js/state.js';

test('lines are tidied and counted, overlaps once', () => {
  const cases = [
    ['10.0.2.7', ['10.0.2.7'], 1],
    [' 10.0.2.10 - 10.0.2.90 \n\n10.0.3.0/24', ['10.0.2.10-10.0.2.90', '10.0.3.0/24'], 81 + 256],
    ['10.0.0.0/24\n10.0.0.128/25\n10.0.0.5', ['10.0.0.0/24', '10.0.0.128/25', '10.0.0.5'], 256],
    ['192.168.1.9/30', ['192.168.1.9/30'], 4],
    ['10.0.0.0/20', ['10.0.0.0/20'], 4096],
    ['', [], 0],
  ];
  for (const [text, targets, addresses] of cases) {
    const r = checkTargets(text);
    assert.deepEqual(r.problems, [], text);
    assert.deepEqual(r.targets, targets, text);
    assert.equal(r.addresses, addresses, text);
  }
  assert.equal(tidyTarget(' 10.0.0.1 -10.0.0.2 '), '10.0.0.1-10.0.0.2');
});

test('a line that cannot be scanned is named with why', () => {
  const cases = [
    ['unit-7.local', { line: 1, text: 'unit-7.local', key: 'targets.not_target' }],
    ['10.0.0.1\n10.0.2', { line: 2, text: '10.0.2', key: 'targets.not_target' }],
    ['010.0.0.1', { line: 1, text: '010.0.0.1', key: 'targets.not_target' }],
    ['10.0.0.0/33', { line: 1, text: '10.0.0.0/33', key: 'targets.not_target' }],
    ['10.0.0.9-10.0.0.3', { line: 1, text: '10.0.0.9-10.0.0.3', key: 'targets.reversed' }],
    ['10.0.0.0/19', { line: 1, text: '10.0.0.0/19', key: 'targets.too_large', params: { count: 8192, limit: 4096 } }],
    ['10.0.0.0/20\n10.9.0.1', { line: 0, text: '', key: 'targets.total_too_large', params: { count: 4097, limit: 4096 } }],
  ];
  for (const [text, problem] of cases) {
    assert.deepEqual(checkTargets(text).problems, [problem], text);
  }
});

test('stored targets are loaded, saved and scanned beside the broadcast', async () => {
  const remote = { ...defaultUnits()[0], ip: '10.20.0.5', mac: '02:51:49:00:99:01', hostname: 'far-unit' };
  const standIn = createStandIn({ scanMs: 5, remoteUnits: [remote], page: {} });
  const s = createAppState(standIn);
  await s.loadStart();
  assert.deepEqual(s.scanTargets.targets.value, []);

  // Without targets only the broadcast runs.
  await s.scanDevices();
  assert.equal(standIn.calls.filter((c) => c.method === 'discover_targets').length, 0);
  assert.equal(s.discovered.value.length, 3);

  assert.equal(await s.scanTargets.save('10.20.0.0/24\nnot an address'), false, 'a bad line is not saved');
  assert.equal(standIn.calls.filter((c) => c.method === 'set_scan_targets').length, 0);
  assert.equal(await s.scanTargets.save(' 10.20.0.0/24 '), true);
  assert.deepEqual(s.scanTargets.targets.value, ['10.20.0.0/24']);

  await s.scanDevices();
  const scanned = standIn.calls.filter((c) => c.method === 'discover_targets');
  assert.deepEqual(scanned.map((c) => c.args), [[['10.20.0.0/24'], 4.0]]);
  assert.deepEqual(s.discovered.value.map((d) => d.ip),
    ['10.20.0.5', '192.168.68.21', '192.168.68.22', '192.168.68.23']);
  assert.equal(s.scan.value.error, null);
});
