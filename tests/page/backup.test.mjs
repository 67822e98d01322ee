// Backup and restore in the page against the stand-in: a backup saved under the name the
// application proposes, a restore shown as differences and applied with a result per
// setting, another model applied only when confirmed, results of another connection
// dropped, and the selected units saved into one file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStandIn } from '../../web/js/standin.js';
import { createAppState } from '../../web/js/state.js';
import { documentText } from '../../web/js/backup.js';

function fresh() {
  const standIn = createStandIn({ scanMs: 5, page: {} });
  const downloads = [];
  const s = createAppState(standIn);
  return { standIn, s, downloads };
}
const lastCall = (standIn, method) => standIn.calls.filter((c) => c.method === method).at(-1);

test('a backup is offered under the proposed name with the document as its text', async () => {
  const { standIn, s } = fresh();
  await s.loadStart();
  await s.connect('192.168.68.21', 6601);
  const offered = [];
  globalThis.document = {
    createElement: () => ({ click() { offered.push(this.download); }, remove() {} }),
    body: { appendChild() {} },
  };
  globalThis.URL.createObjectURL = () => 'blob:x';
  globalThis.URL.revokeObjectURL = () => {};
  try {
    await s.backup.backupUnit();
  } finally {
    delete globalThis.document;
  }
  assert.deepEqual(lastCall(standIn, 'save_file_dialog').args.slice(0, 2), ['qiro-kitchen-2027-01-03.json', ['JSON (*.json)']]);
  assert.deepEqual(offered, ['qiro-kitchen-2027-01-03.json']);
  assert.equal(s.backup.backupResult.value.ok, true);
  assert.equal(s.backup.backupResult.value.unit, '192.168.68.21:6601');
  const doc = standIn.backupOf(standIn.units[0]);
  assert.equal(documentText(doc), `${JSON.stringify(doc, null, 2)}\n`);
  await s.disconnect();
});

test('a restore shows the differences, applies them and reports each setting', async () => {
  const { standIn, s } = fresh();
  await s.loadStart();
  const source = standIn.backupOf({ ...standIn.units[0], hostname: 'hall-east', role: 1, tx_power: 4 });
  await s.connect('192.168.68.21', 6601);
  standIn.units[0].refuse = ['tx_power_dbm'];
  standIn.chooseBackup('hall-east.json', source);
  await s.backup.chooseRestore();
  const r = s.backup.restore.value;
  assert.equal(r.file_name, 'hall-east.json');
  assert.equal(r.other_model, false);
  assert.deepEqual(r.differences.map((d) => d.setting), ['hostname', 'role', 'tx_power_dbm']);
  assert.equal(standIn.units[0].hostname, 'qiro-kitchen', 'comparing changes nothing');

  await s.backup.applyRestore();
  const done = s.backup.restore.value;
  assert.equal(done.applied, false);
  assert.equal(done.error, '[Error 224] Failed on 1 of 3 settings');
  assert.deepEqual(done.results.map((x) => [x.setting, x.success]),
    [['hostname', true], ['role', true], ['tx_power_dbm', false]]);
  assert.equal(standIn.units[0].hostname, 'hall-east');
  // The configuration is read again, so the settings view shows what the unit stored.
  assert.equal(s.config.value.hostname, 'hall-east');
  await s.disconnect();
});

test('a backup of another model is applied only with the confirmation, and a broken file is refused', async () => {
  const { standIn, s } = fresh();
  await s.loadStart();
  await s.connect('192.168.68.21', 6601);
  const other = standIn.backupOf({ ...standIn.units[1], hostname: 'from-pro' });
  standIn.chooseBackup('pro.json', other);
  await s.backup.chooseRestore();
  assert.equal(s.backup.restore.value.other_model, true);
  await s.backup.applyRestore(true);
  assert.deepEqual(lastCall(standIn, 'apply_unit_config').args, [other, true]);
  assert.equal(s.backup.restore.value.applied, true);

  standIn.chooseBackup('new.json', { ...other, format_version: 2 });
  await s.backup.chooseRestore();
  assert.equal(s.backup.restore.value.error,
    '[Error 221] Invalid configuration document: format version 2 is not supported (this version reads 1)');
  assert.equal(s.backup.restore.value.differences, null);
  await s.disconnect();
});

test('a restore chosen on one unit is not applied on the next one', async () => {
  const { standIn, s } = fresh();
  await s.loadStart();
  await s.connect('192.168.68.21', 6601);
  standIn.chooseBackup('a.json', standIn.backupOf({ ...standIn.units[0], hostname: 'renamed' }));
  await s.backup.chooseRestore();
  await s.connect('192.168.68.22', 6601);
  await s.backup.applyRestore();
  assert.equal(lastCall(standIn, 'apply_unit_config'), undefined);
  assert.equal(standIn.units[1].hostname, 'qiro-garage');
  await s.disconnect();
});

test('the selected units are saved into one file, the failures listed', async () => {
  const { standIn, s } = fresh();
  await s.loadStart();
  await s.scanDevices();
  for (const k of ['192.168.68.21:6601', '192.168.68.23:6601']) s.toggleSelected(k);
  globalThis.document = { createElement: () => ({ click() {}, remove() {} }), body: { appendChild() {} } };
  try {
    await s.backup.backupSelected(s.selectedTargets.value);
  } finally {
    delete globalThis.document;
  }
  assert.deepEqual(lastCall(standIn, 'export_units_config').args,
    [[{ ip: '192.168.68.21', port: 6601 }, { ip: '192.168.68.23', port: 6601 }]]);
  const f = s.backup.fleetResult.value;
  assert.equal(f.ok, true);
  assert.deepEqual(f.failed.map((u) => u.ip), ['192.168.68.23']);
});
