// Batch work in the page against the stand-in application: a batch over the selection with
// one failure, its summary, Retry failed with only the failed units, snapshots of an older
// batch dropped, the CSV export, and a setting that can only be applied after its preview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStandIn, defaultUnits } from '../../web/js/standin.js';
import { setLanguage } from '../../web/js/i18n.js';
import { createAppState } from '../../web/js/state.js';
import { batchCsv, failedUnits } from '../../web/js/batch-state.js';
import { csvCell } from '../../web/js/csv.js';
import { batchSummary } from '../../web/js/views/batch.js';

const page = { onBatchProgress: (m) => s.batchWork.onBatchProgress(m) };
const units = defaultUnits();
units[1].batchFail = true; // qiro-garage drops out mid-transfer
const standIn = createStandIn({ scanMs: 5, fastMs: 2, language: 'en', page, units });
const s = createAppState(standIn);
const b = s.batchWork;

const until = async (cond, ms = 3000) => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 2));
  }
};

test('a batch over the selection reports each unit, and Retry failed takes only the failed', async () => {
  setLanguage('en');
  await s.scanDevices();
  for (const ip of ['192.168.68.21', '192.168.68.22']) s.toggleSelected(`${ip}:6601`);
  assert.deepEqual(b.batchTargets.value.map((x) => x.name), ['qiro-kitchen', 'qiro-garage']);

  const r = await b.startBatch();
  assert.equal(r.success, true);
  const [call] = standIn.calls.filter((c) => c.method === 'start_batch_update');
  assert.deepEqual(call.args, [
    [{ ip: '192.168.68.21', port: 6601, name: 'qiro-kitchen' }, { ip: '192.168.68.22', port: 6601, name: 'qiro-garage' }],
    { type: 'online', channel: 'stable' },
    { only_needed: true, parallel: 1 },
  ]);
  await until(() => b.batch.value && !b.batch.value.running);
  assert.deepEqual(b.batch.value.units.map((u) => u.state), ['updated', 'failed']);
  // The lists show the firmware the updated unit reported after its restart, not the one the
  // scan found; the unit that dropped out keeps what the scan found.
  const shownVersion = (ip) => s.fleet.fleetRows.value.find((row) => row.ip === ip).fw_version;
  assert.equal(b.batch.value.units[0].version_after, '1.3.0');
  assert.equal(shownVersion('192.168.68.21'), '1.3.0');
  assert.equal(shownVersion('192.168.68.22'), '1.0.0');
  assert.equal(batchSummary(b.batch.value), '1 of 2 updated, 1 failed');
  setLanguage('de');
  assert.equal(batchSummary(b.batch.value), '1 von 2 aktualisiert, 1 fehlgeschlagen');
  setLanguage('en');

  await b.retryFailed();
  const retry = standIn.calls.filter((c) => c.method === 'start_batch_update').at(-1);
  assert.deepEqual(retry.args[0], [{ ip: '192.168.68.22', port: 6601, name: 'qiro-garage' }]);
  await until(() => !b.batch.value.running);
  assert.equal(b.batch.value.units.length, 1);

  // Export (of the retry, one failed unit) goes through the window's save dialog; the
  // stand-in, like the browser window, answers with a download of the CSV.
  const downloads = [];
  const exported = await b.exportBatch({ download: (text, name) => downloads.push([name, text.split('\r\n')[1]]) });
  assert.deepEqual(exported, { success: true, download: true, file_name: 'batch-results.csv' });
  assert.equal(downloads.length, 1);
  assert.equal(downloads[0][0], 'batch-results.csv');
  assert.match(downloads[0][1], /^qiro-garage,192\.168\.68\.22,6601,.*,failed,,"?\[Error 408\]/);
  const dialog = standIn.calls.filter((c) => c.method === 'save_file_dialog').at(-1);
  assert.deepEqual(dialog.args.slice(0, 2), ['batch-results.csv', ['CSV (*.csv)']]);

  // A late snapshot of the first batch does not replace the second.
  const second = b.batch.value;
  b.onBatchProgress({ ...second, id: second.id - 1, units: [] });
  assert.equal(b.batch.value, second);
});

test('a refused batch shows its error and leaves the last batch on show', async () => {
  const before = b.batch.value;
  const r = await b.startBatch([{ ip: '10.0.0.1', port: 6601 }, { ip: '10.0.0.1', port: 6601 }]);
  assert.equal(r.success, false);
  assert.equal(b.batchError.value, '[Error 603] Unit listed twice: 10.0.0.1:6601');
  assert.equal(b.batch.value, before);
});

test('the CSV has one row per unit, quotes what needs it and defuses formulas', () => {
  const csv = batchCsv({
    units: [
      { name: 'garage, "east"', ip: '10.0.0.2', port: 6601, model: 'KEVA-MG24', version_before: '1.2.0', image_version: '1.3.0',
        version_after: '1.3.0', state: 'updated', boot_reason: 'BOOTLOADER (OTA Success)', error: null, reason: null, elapsed: 41.26 },
      { name: '=HYPERLINK("x")', ip: '10.0.0.3', port: 6601, state: 'failed', error: '[Error 408] Communication timeout\nduring CHUNK' },
    ],
  });
  assert.equal(csv, [
    'name,ip,port,model,version_before,image_version,version_after,state,boot_reason,error,reason,elapsed_s',
    '"garage, ""east""",10.0.0.2,6601,KEVA-MG24,1.2.0,1.3.0,1.3.0,updated,BOOTLOADER (OTA Success),,,41.3',
    `"'=HYPERLINK(""x"")",10.0.0.3,6601,,,,,failed,,"[Error 408] Communication timeout\nduring CHUNK",,`,
    '',
  ].join('\r\n'));
  assert.equal(csvCell('-1'), "'-1");
  assert.equal(csvCell(0), '0');
  assert.deepEqual(failedUnits(null), []);
});

test('a setting is applied only after a preview of that change on those units', async () => {
  s.toggleSelected('192.168.68.23:6601'); // in recovery: refuses
  b.applyChange.value = { setting: 'hostname', pattern: 'garage-{n}' };
  assert.equal(b.previewCurrent.value, false);

  await b.previewApply();
  assert.deepEqual(b.applyPreview.value.rows.map((x) => [x.current, x.planned, x.error]), [
    ['qiro-kitchen', 'garage-1', null],
    ['qiro-garage', 'garage-2', null],
    [null, 'garage-3', '[Error 623] Settings cannot be changed in Recovery Mode'],
  ]);
  assert.equal(b.previewCurrent.value, true);
  b.applyChange.value = { setting: 'hostname', pattern: 'shed-{n}' };
  assert.equal(b.previewCurrent.value, false, 'another change needs its own preview');
  b.applyChange.value = { setting: 'hostname', pattern: 'garage-{n}' };
  assert.equal(b.previewCurrent.value, true);
  s.toggleSelected('192.168.68.23:6601');
  assert.equal(b.previewCurrent.value, false, 'other units need their own preview');
  s.toggleSelected('192.168.68.23:6601');

  const r = await b.applyToUnits();
  assert.equal(r.success, false);
  assert.equal(b.applyResult.value.error, '[Error 621] Failed on 1 of 3 units');
  assert.deepEqual(b.applyResult.value.rows.map((x) => x.read_back ?? x.error), [
    'garage-1', 'garage-2', '[Error 623] Settings cannot be changed in Recovery Mode',
  ]);
  assert.equal(b.applyPreview.value, null, 'the next change needs a new preview');
});

test('a setting applied to the connected unit shows in its views', async () => {
  await s.connect('192.168.68.21', 6601);
  const before = s.status.value.tx_power_dbm;
  b.applyChange.value = { setting: 'tx_power', power_dbm: before === 7 ? 8 : 7 };
  await b.previewApply();
  await b.applyToUnits();
  await until(() => s.status.value.tx_power_dbm === b.applyChange.value.power_dbm);
  assert.equal(s.connection.value.host, '192.168.68.21', 'still the same connection');
  await s.disconnect();
});
