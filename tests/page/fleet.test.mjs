// The fleet table's rules: rows from the found and saved units, sorting, the text filter and
// facets, selection through the page's one selection model (shift ranges included, kept
// across refreshes), units not seen in the last scan, and the CSV of what is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setLanguage } from '../../web/js/i18n.js';
import { createAppState } from '../../web/js/state.js';
import { arrange, buildRows, clickSelection, csvCell, keepPlaces, stepFocus, toCsv } from '../../web/js/fleet-state.js';
import { fleetCsv } from '../../web/js/views/fleet.js';
import { csvFileName, exportFleetCsv } from '../../web/js/fleet-export.js';

setLanguage('en');

// A fresh page state on a transport that answers nothing, with its fleet table's state beside it.
function fresh() {
  const app = createAppState({ name: 'fake', call: () => Promise.reject(new Error('no application')) });
  return { ...app, ...app.fleet };
}

const unit = (i, over = {}) => ({
  ip: `10.0.${i >> 8}.${i & 255}`, config_port: 6601, hostname: `unit-${i}`, model: i % 2 ? 'QB-1' : 'QB-2 Pro',
  fw_version: i % 3 ? '2.4.0' : '2.1.0', update_required: i % 3 === 0, bridge_mode_name: i % 2 ? 'REMOTE' : 'MASTER',
  role_name: 'ROUTER', is_recovery: false, connected_peers: i % 4, max_peers: 4, last_seen: 1000, ...over,
});

test('one row per found or saved unit, with what the unit last reported over a connection', () => {
  const found = [unit(2), unit(10, { hostname: '' })];
  const savedList = [{ ip: '10.0.0.2', port: 6601, hostname: 'old-name' }, { ip: '10.0.9.9', port: 6601, model: 'QB-1', last_connected: 500 }];
  const reports = { '10.0.0.10:6601': { hostname: 'renamed', master_ip: '10.0.0.1', network_state: 'JOINED' } };
  const rows = buildRows(found, savedList, reports, null);
  assert.deepEqual(rows.map((r) => r.key).sort(), ['10.0.0.10:6601', '10.0.0.2:6601', '10.0.9.9:6601']);
  const byKey = Object.fromEntries(rows.map((r) => [r.key, r]));
  assert.equal(byKey['10.0.0.2:6601'].hostname, 'unit-2', 'the announcement wins over the saved entry');
  assert.equal(byKey['10.0.0.2:6601'].saved, true);
  assert.equal(byKey['10.0.0.10:6601'].hostname, 'renamed');
  assert.equal(byKey['10.0.0.10:6601'].master_ip, '10.0.0.1');
  assert.equal(byKey['10.0.0.10:6601'].network_state, 'JOINED');
  assert.equal(byKey['10.0.9.9:6601'].stale, true, 'saved but never found');
  assert.equal(byKey['10.0.9.9:6601'].peers, null);
  assert.equal(byKey['10.0.0.2:6601'].stale, false);
});

test('sorting by each column, both ways, ties in address order', () => {
  const rows = buildRows([unit(3), unit(1, { hostname: 'Zeta' }), unit(20, { hostname: 'alpha' }), unit(4)], [], {});
  const cases = [
    { column: 'ip', descending: false, keys: ['10.0.0.1', '10.0.0.3', '10.0.0.4', '10.0.0.20'] },
    { column: 'ip', descending: true, keys: ['10.0.0.20', '10.0.0.4', '10.0.0.3', '10.0.0.1'] },
    { column: 'hostname', descending: false, keys: ['10.0.0.20', '10.0.0.3', '10.0.0.4', '10.0.0.1'] },
    { column: 'fw_version', descending: false, keys: ['10.0.0.3', '10.0.0.1', '10.0.0.4', '10.0.0.20'] },
    { column: 'peers', descending: true, keys: ['10.0.0.3', '10.0.0.1', '10.0.0.4', '10.0.0.20'] },
    { column: 'model', descending: false, keys: ['10.0.0.1', '10.0.0.3', '10.0.0.4', '10.0.0.20'] },
  ];
  for (const c of cases) {
    assert.deepEqual(arrange(rows, c).map((r) => r.ip), c.keys, `${c.column} ${c.descending ? 'down' : 'up'}`);
  }
  // Addresses sort as numbers, not as text (10.0.0.20 after 10.0.0.4).
  const { sortBy, fleetSort } = fresh();
  sortBy('ip');
  assert.deepEqual(fleetSort.value, { column: 'ip', descending: true }, 'a second click turns the order round');
  sortBy('model');
  assert.deepEqual(fleetSort.value, { column: 'model', descending: false });
});

test('the text filter and the facets narrow the rows together', () => {
  const rows = buildRows([unit(1), unit(2), unit(3), unit(6, { is_recovery: true, hostname: 'lab-six' })], [], {}, null);
  const ips = (o) => arrange(rows, o).map((r) => r.ip);
  assert.deepEqual(ips({ text: 'LAB' }), ['10.0.0.6'], 'case does not matter');
  assert.deepEqual(ips({ text: '10.0.0.2' }), ['10.0.0.2']);
  assert.deepEqual(ips({ text: 'unit qb-1' }), ['10.0.0.1', '10.0.0.3'], 'every word must match');
  assert.deepEqual(ips({ facets: { model: new Set(['QB-2 Pro']) } }), ['10.0.0.2', '10.0.0.6']);
  assert.deepEqual(ips({ facets: { update: new Set(['yes']) } }), ['10.0.0.3', '10.0.0.6']);
  assert.deepEqual(ips({ facets: { recovery: new Set(['yes']) } }), ['10.0.0.6']);
  assert.deepEqual(ips({ facets: { model: new Set(['QB-1', 'QB-2 Pro']), fw_version: new Set(['2.1.0']) } }), ['10.0.0.3', '10.0.0.6'],
    'values of one facet add up, facets narrow each other');
  assert.deepEqual(ips({ text: 'unit', facets: { mode: new Set(['MASTER']) } }), ['10.0.0.2']);
  assert.deepEqual(ips({ facets: { model: new Set() } }), ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.6'], 'an empty facet filters nothing');
});

test('click, shift-click ranges, all shown and none go through the one selection model', () => {
  const shown = ['a', 'b', 'c', 'd', 'e'];
  assert.deepEqual([...clickSelection(new Set(), shown, null, 'b', false)], ['b']);
  assert.deepEqual([...clickSelection(new Set(['b']), shown, 'b', 'b', false)], [], 'a second click unticks');
  assert.deepEqual([...clickSelection(new Set(['b']), shown, 'b', 'd', true)].sort(), ['b', 'c', 'd']);
  assert.deepEqual([...clickSelection(new Set(['d']), shown, 'd', 'a', true)].sort(), ['a', 'b', 'c', 'd'], 'upwards too');
  assert.deepEqual([...clickSelection(new Set(['a', 'b', 'c', 'x']), shown, 'e', 'b', true)].sort(), ['a', 'x'],
    'a range from an unticked anchor unticks, and leaves rows outside it alone');
  assert.deepEqual([...clickSelection(new Set(), shown, 'gone', 'c', true)], ['c'], 'an anchor no longer shown makes a plain click');

  const { discovered, fleetShown, clickRow, selection, selectedTargets, fleetAnchor, fleetText, selectShown, selectNone } = fresh();
  discovered.value = [unit(1), unit(2), unit(3), unit(4)];
  const keys = fleetShown.value.map((r) => r.key);
  clickRow(keys[0], false, keys);
  clickRow(keys[2], true, keys);
  assert.deepEqual([...selection.value].sort(), keys.slice(0, 3).sort());
  assert.deepEqual(selectedTargets.value.map((x) => x.ip).sort(), ['10.0.0.1', '10.0.0.2', '10.0.0.3'],
    'the Zigbee actions act on what the table selected');

  // A refresh (a new scan's list) keeps the selection and the anchor.
  discovered.value = [unit(1, { hostname: 'renamed' }), unit(2), unit(3), unit(4), unit(5)];
  assert.equal(selection.value.size, 3);
  assert.equal(fleetAnchor.value, keys[0]);

  fleetText.value = 'unit-4';
  selectShown(fleetShown.value);
  assert.deepEqual([...selection.value].sort(), [...keys.slice(0, 4)].sort(), 'all shown adds to the selection');
  fleetText.value = '';
  selectNone();
  assert.equal(selection.value.size, 0);
  assert.equal(fleetAnchor.value, null);
});

test('a refresh under the pointer leaves each row in its place and puts new rows last', () => {
  const before = ['a', 'b', 'c', 'd'];
  const arranged = ['z', 'd', 'a', 'c'].map((key) => ({ key }));
  assert.deepEqual(keepPlaces(before, arranged).map((r) => r.key), ['a', 'c', 'd', 'z'],
    'b is gone, the others keep their order, z comes last');
  assert.deepEqual(keepPlaces([], arranged), arranged);
});

test('a unit that did not answer the last scan is marked, not dropped', () => {
  const { discovered, scan, lastScanStart, fleetRows, fleetShown, toggleFacet, fleetFacets } = fresh();
  discovered.value = [unit(1, { last_seen: 100 }), unit(2, { last_seen: 100 })];
  assert.deepEqual(fleetRows.value.map((r) => r.stale), [false, false]);

  // A scan starts at 200 s and ends; only unit 2 answered it.
  scan.value = { running: true, startedAt: 200_000, error: null };
  discovered.value = [unit(1, { last_seen: 100 }), unit(2, { last_seen: 204.5 })];
  scan.value = { running: false, startedAt: 0, error: null };
  assert.equal(lastScanStart.value, 200_000);
  const rows = Object.fromEntries(fleetRows.value.map((r) => [r.ip, r]));
  assert.equal(rows['10.0.0.1'].stale, true);
  assert.equal(rows['10.0.0.2'].stale, false);
  assert.equal(fleetRows.value.length, 2, 'the silent unit stays in the table');
  toggleFacet('stale', 'yes');
  assert.deepEqual(fleetShown.value.map((r) => r.ip), ['10.0.0.1'], 'the "not seen lately" facet');
  toggleFacet('stale', 'yes');
  assert.equal(fleetFacets.value.stale.size, 0);

  // A scan that failed says nothing about who answered.
  scan.value = { running: true, startedAt: 900_000, error: null };
  scan.value = { running: false, startedAt: 0, error: '[Error 500] failed' };
  assert.equal(lastScanStart.value, 200_000);

  const csv = fleetCsv(fleetShown.value);
  assert.match(csv, /Not seen since /, 'the CSV says it as the table does');
});

test('CSV cells are quoted as RFC 4180 asks and formulas are neutralised', () => {
  const cases = [
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'],
    ['+1', "'+1"],
    ['-2', "'-2"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['a=b', 'a=b'],
    [null, ''],
    [4, '4'],
  ];
  for (const [input, expected] of cases) assert.equal(csvCell(input), expected, String(input));
  assert.equal(toCsv(['h1', 'h2'], [['1', 'x,y']]), 'h1,h2\r\n1,"x,y"\r\n');

  const { discovered, fleetShown } = fresh();
  discovered.value = [unit(1, { hostname: '=cmd|calc', update_required: true, fw_version: '1.0' })];
  const lines = fleetCsv(fleetShown.value).split('\r\n');
  assert.equal(lines[0], 'Hostname,Address,Model,Firmware,Mode,Master IP,Zigbee role,Network,Tunnel peers,Recovery,Last seen');
  assert.ok(lines[1].startsWith("'=cmd|calc,10.0.0.1,QB-1,1.0 (Update required),Remote,,Router,,1 / 4,,"), lines[1]);
});

test('the export offers a dated CSV file and saves the shown rows through the save dialog', async () => {
  const { discovered, fleetShown, toast, toasts } = fresh();
  discovered.value = [unit(1, { hostname: 'a,b' })];
  const calls = [];
  const transport = {
    name: 'fake',
    call(method, args) {
      calls.push([method, args]);
      return method === 'save_file_dialog'
        ? { success: true, file_path: '/tmp/fleet.csv', file_name: 'fleet.csv' }
        : { success: true, file_path: args[0], bytes: args[1].length };
    },
  };
  const csv = fleetCsv(fleetShown.value);
  const r = await exportFleetCsv(csv, { toast, transport });
  assert.equal(r.success, true);
  assert.equal(calls[0][0], 'save_file_dialog');
  assert.match(calls[0][1][0], /^qiro-fleet-\d{8}-\d{6}\.csv$/);
  assert.deepEqual(calls[0][1].slice(1), [['CSV files (*.csv)', 'All files (*.*)'], 'Export the fleet table']);
  assert.deepEqual(calls[1], ['write_text_file', ['/tmp/fleet.csv', csv]]);
  assert.match(csv, /\r\n"a,b",10\.0\.0\.1,/);
  assert.equal(String(toasts.value.at(-1).text), 'Saved: fleet.csv');
  assert.equal(csvFileName(new Date(2027, 0, 3, 21, 5, 9)), 'qiro-fleet-20270103-210509.csv');
});

test('the keyboard row steps within the shown rows and starts at an end', () => {
  const keys = ['a', 'b', 'c'];
  const cases = [
    [null, 1, 'a'], [null, -1, 'c'], ['gone', 1, 'a'], ['a', 1, 'b'], ['b', -1, 'a'],
    ['c', 1, 'c'], ['a', -1, 'a'], ['a', 10, 'c'], ['c', -10, 'a'],
  ];
  for (const [from, step, want] of cases) assert.equal(stepFocus(keys, from, step), want, `${from} ${step}`);
  assert.equal(stepFocus([], 'a', 1), null);
});
