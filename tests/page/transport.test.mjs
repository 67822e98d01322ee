// The transport module: which way a call travels, and how failures reach the caller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, registerTransport, transportName } from '../../web/js/transport.js';

test('without any transport a call is rejected with a clear reason', async () => {
  registerTransport(null);
  delete globalThis.qiroBridge;
  assert.equal(transportName(), 'none');
  await assert.rejects(call('get_app_info'), /No connection to the application: cannot call 'get_app_info'/);
});

test('a registered transport gets the operation name and positional arguments', async () => {
  const seen = [];
  registerTransport({ name: 'fake', call: (m, a) => (seen.push([m, a]), { success: true }) });
  assert.deepEqual(await call('connect_bridge', '10.0.0.2', 6601), { success: true });
  assert.deepEqual(seen, [['connect_bridge', ['10.0.0.2', 6601]]]);
  registerTransport({ name: 'fake', call: () => { throw 'plain text'; } });
  await assert.rejects(call('ping'), (e) => e instanceof Error && e.message === 'plain text');
});

test('the window\'s script bridge is preferred and its rejections pass through', async () => {
  registerTransport({ name: 'fake', call: () => 'not me' });
  globalThis.qiroBridge = {
    transport: 'webview',
    get_app_info() { return Promise.resolve({ app_version: '1.0.0', self: this === globalThis.qiroBridge }); },
    set_tx_power() { return Promise.reject(new Error("Invalid params for set_tx_power: 'power_dbm' must be an integer, got \"x\"")); },
  };
  try {
    assert.equal(transportName(), 'webview');
    assert.deepEqual(await call('get_app_info'), { app_version: '1.0.0', self: true });
    await assert.rejects(call('set_tx_power', 'x'), /must be an integer/);
    await assert.rejects(call('no_such_operation'), /Unknown operation 'no_such_operation'/);
  } finally {
    delete globalThis.qiroBridge;
    registerTransport(null);
  }
});
