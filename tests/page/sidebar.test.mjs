// The sidebar's list of found units stays bounded however many answer, and a scan's flood
// report becomes translated messages that the next scan clears.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setLanguage } from '../../web/js/i18n.js';
import { createAppState } from '../../web/js/state.js';
import { UNIT_ROWS, boundedRows, floodMessages } from '../../web/js/views/sidebar.js';

test('the list draws a bounded number of rows and counts the rest', () => {
  const units = (n) => Array.from({ length: n }, (_, i) => ({ ip: `10.0.${i >> 8}.${i & 255}` }));
  const cases = [
    { n: 0, shown: UNIT_ROWS, rows: 0, hidden: 0 },
    { n: UNIT_ROWS, shown: UNIT_ROWS, rows: UNIT_ROWS, hidden: 0 },
    { n: 60000, shown: UNIT_ROWS, rows: UNIT_ROWS, hidden: 60000 - UNIT_ROWS },
    { n: 60000, shown: 2 * UNIT_ROWS, rows: 2 * UNIT_ROWS, hidden: 60000 - 2 * UNIT_ROWS },
  ];
  for (const c of cases) {
    const list = units(c.n);
    const { rows, hidden } = boundedRows(list, c.shown);
    assert.equal(rows.length, c.rows, `${c.n} units, ${c.shown} shown`);
    assert.equal(hidden, c.hidden, `${c.n} units, ${c.shown} shown`);
    assert.deepEqual(rows, list.slice(0, c.rows), 'the first units, in order');
  }
});

test('a flood report is told per address, in the page language, and cleared by the next scan', () => {
  const report = {
    per_sender_limit: 8, unit_limit: 4096, senders: [{ address: '10.1.2.3', ignored: 59992 }],
    unlisted_senders: 3, over_unit_limit: 12, ignored: 60010,
  };
  setLanguage('en');
  assert.deepEqual(floodMessages(report), [
    'More than 8 units answered from 10.1.2.3; the rest were ignored.',
    'Other addresses that answered with too many units: 3; their extra answers were ignored.',
    'More than 4,096 units answered; the rest were ignored.',
  ]);
  assert.deepEqual(floodMessages({ ...report, unlisted_senders: 0, over_unit_limit: 0 }),
    ['More than 8 units answered from 10.1.2.3; the rest were ignored.']);
  setLanguage('pl');
  assert.equal(floodMessages(report)[0],
    'Z adresu 10.1.2.3 odpowiedziało zbyt wiele urządzeń (limit: 8); pozostałe zignorowano.');
  setLanguage('en');

  const { onDiscoveryFlood, discoveryFlood, scan } = createAppState({ name: 'fake', call: () => Promise.reject(new Error('no application')) });
  onDiscoveryFlood(report);
  assert.equal(discoveryFlood.value, report);
  scan.value = { running: true, startedAt: Date.now(), error: null };
  assert.equal(discoveryFlood.value, null);
  assert.deepEqual(floodMessages(discoveryFlood.value), []);
});
