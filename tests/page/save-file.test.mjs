// saveTextFile: one call that saves the page's text in every window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { downloadText, saveTextFile } from '../../web/js/save-file.js';

// A transport that answers the two operations as a window would, and records the calls.
function windowTransport(answers) {
  const calls = [];
  return {
    calls,
    transport: {
      name: 'fake',
      call(method, args) {
        calls.push([method, args]);
        const answer = answers[method];
        return typeof answer === 'function' ? answer(...args) : answer;
      },
    },
  };
}

test('the desktop window and a headless client write the text to the chosen file', async () => {
  const { calls, transport } = windowTransport({
    save_file_dialog: { success: true, file_path: '/home/u/units.csv', file_name: 'units.csv' },
    write_text_file: (path, text) => ({ success: true, file_path: path, bytes: text.length }),
  });
  const downloads = [];
  const r = await saveTextFile('units.csv', ['CSV (*.csv)'], 'a,b\n', {
    transport, title: 'Datei speichern', download: (...a) => downloads.push(a),
  });
  assert.deepEqual(r, { success: true, file_path: '/home/u/units.csv', bytes: 4, file_name: 'units.csv' });
  assert.deepEqual(calls, [
    ['save_file_dialog', ['units.csv', ['CSV (*.csv)'], 'Datei speichern']],
    ['write_text_file', ['/home/u/units.csv', 'a,b\n']],
  ]);
  assert.deepEqual(downloads, []);
});

test('the browser window has the page offer the text as a download and writes nothing', async () => {
  const { calls, transport } = windowTransport({ save_file_dialog: { success: true, download: true } });
  const downloads = [];
  const r = await saveTextFile('log.txt', [], 'line\n', { transport, download: (...a) => downloads.push(a) });
  assert.deepEqual(r, { success: true, download: true, file_name: 'log.txt' });
  assert.deepEqual(downloads, [['line\n', 'log.txt']]);
  assert.deepEqual(calls.map(([m]) => m), ['save_file_dialog']);
});

test('a cancelled dialog, a refused write and a failed call end without writing more', async () => {
  const cases = [
    { name: 'cancelled', answers: { save_file_dialog: { success: false, cancelled: true } },
      expected: { success: false, cancelled: true }, methods: ['save_file_dialog'] },
    { name: 'dialog failed', answers: { save_file_dialog: { success: false, error: '[Error 508] Error choosing where to save: The window is closed' } },
      expected: { success: false, error: '[Error 508] Error choosing where to save: The window is closed' }, methods: ['save_file_dialog'] },
    { name: 'write failed',
      answers: {
        save_file_dialog: { success: true, file_path: '/ro/x.txt', file_name: 'x.txt' },
        write_text_file: { success: false, error: '[Error 509] Could not save /ro/x.txt: Permission denied' },
      },
      expected: { success: false, error: '[Error 509] Could not save /ro/x.txt: Permission denied' },
      methods: ['save_file_dialog', 'write_text_file'] },
    { name: 'transport broke', answers: { save_file_dialog: () => Promise.reject(new Error('No connection to the application: reset')) },
      expected: { success: false, error: 'No connection to the application: reset' }, methods: ['save_file_dialog'] },
  ];
  for (const c of cases) {
    const { calls, transport } = windowTransport(c.answers);
    const downloads = [];
    const r = await saveTextFile('x.txt', [], 'text', { transport, download: (...a) => downloads.push(a) });
    assert.deepEqual(r, c.expected, c.name);
    assert.deepEqual(calls.map(([m]) => m), c.methods, c.name);
    assert.deepEqual(downloads, [], c.name);
  }
});

test('a download is a Blob link with the file name, clicked once and removed', async () => {
  const clicked = [];
  const body = { children: [], appendChild(n) { this.children.push(n); } };
  const doc = {
    body,
    createElement: () => ({
      click() { clicked.push({ href: this.href, download: this.download }); },
      remove() { body.children = body.children.filter((n) => n !== this); },
    }),
  };
  const made = [];
  const urls = { createObjectURL: (blob) => (made.push(blob), 'blob:1'), revokeObjectURL() {} };
  downloadText('héllo\n', 'log.txt', { doc, urls });
  assert.deepEqual(clicked, [{ href: 'blob:1', download: 'log.txt' }]);
  assert.equal(body.children.length, 0);
  assert.equal(await made[0].text(), 'héllo\n');
});
