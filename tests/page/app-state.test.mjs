// The page's state is made by createAppState(transport): two states share nothing, so each
// test, and each page, starts fresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStandIn } from '../../web/js/standin.js';
import { createAppState } from '../../web/js/state.js';

test('two app states share nothing: connection, results, toasts, logs, selection, fleet', async () => {
  const a = createAppState(createStandIn({ scanMs: 1 }), { every: () => () => {} });
  const b = createAppState(createStandIn({ scanMs: 1 }), { every: () => () => {} });
  const r = await a.connect('192.168.68.21', 6601);
  assert.equal(r.success, true);
  await a.pingUnit();
  a.onLogMessage({ text: 'only in a', timestamp: 1 });
  a.toggleSelected('192.168.68.22:6601');
  a.fleet.sortBy('model');
  a.onDiscoveryFlood({ senders: [] });

  assert.equal(a.connection.value.state, 'connected');
  assert.equal(b.connection.value.state, 'idle');
  assert.equal(b.status.value, null);
  assert.ok(a.results.value.ping?.ok);
  assert.deepEqual(b.results.value, {});
  assert.ok(a.toasts.value.length > 0);
  assert.deepEqual(b.toasts.value, []);
  assert.ok(a.announcements.value.length > 0, 'the connection was announced');
  assert.deepEqual(b.announcements.value, []);
  assert.ok(a.logs.size > 0);
  assert.equal(b.logs.size, 0);
  assert.equal(b.selection.value.size, 0);
  assert.deepEqual(b.fleet.fleetSort.value, { column: 'ip', descending: false });
  assert.equal(b.discoveryFlood.value, null);
  await a.disconnect();
});
