// A page whose event stream fell behind takes the log history again, and only when lines
// were lost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAppState } from '../../web/js/state.js';

test('missed log lines make the log view take the history from get_logs', async () => {
  const calls = [];
  const history = ['line 1', 'line 2', 'line 3', 'line 4'];
  const { logVersion, logs, onEventsMissed, onLogMessage } = createAppState({
    name: 'fake',
    call(method) {
      calls.push(method);
      return Promise.resolve(method === 'get_logs' ? { success: true, logs: history } : null);
    },
  });
  onLogMessage({ text: 'line 4', timestamp: 1 });
  assert.equal(logs.size, 1);

  await onEventsMissed({ log_lines: 0, events: 2, bytes: 100 });
  assert.deepEqual(calls, [], 'nothing to fetch when no line was lost');

  const version = logVersion.value;
  await onEventsMissed({ log_lines: 3, events: 3, bytes: 200000 });
  assert.deepEqual(calls, ['get_logs']);
  assert.equal(logs.size, history.length);
  assert.ok(logVersion.value > version, 'the view is told to redraw');
});
