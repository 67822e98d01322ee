// A local image is checked as soon as it is chosen: the application's verdict (what the image
// is built for, whether the connected unit takes it) is kept with the chosen file, and a
// verdict that arrives after another file was chosen or another unit connected is dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAppState } from '../../web/js/state.js';
import { createStandIn } from '../../web/js/standin.js';

test('the chosen file carries the check of that file for the connected unit', async () => {
  const standIn = createStandIn({ scanMs: 0, page: {} });
  const st = createAppState(standIn, { every: () => () => {} });
  await st.connect('192.168.68.21', 6601);
  for (const [file, product, matches] of [
    ['/home/user/qiro-mg26-1.3.0.gbl', 'KEVA-MG26', false],
    ['/home/user/qiro-mg24-1.3.0.gbl', 'KEVA-MG24', true],
    ['/home/user/login.html', null, null],
  ]) {
    standIn.chooseFile(file);
    await st.pickLocalFile();
    const chosen = st.localFile.value;
    assert.equal(chosen.file_path, file);
    assert.equal(chosen.check.file_path, file, 'the check is of the chosen file');
    assert.equal(chosen.check.product_id, product, file);
    assert.equal(chosen.check.matches, matches, file);
  }
  const inspected = standIn.calls.filter((c) => c.method === 'inspect_firmware_file').map((c) => c.args);
  assert.deepEqual(inspected, [['/home/user/qiro-mg26-1.3.0.gbl'], ['/home/user/qiro-mg24-1.3.0.gbl'], ['/home/user/login.html']]);
  assert.equal(standIn.calls.some((c) => c.method === 'start_firmware_flash'), false, 'choosing installs nothing');
});

// The stand-in, with the answers to inspect_firmware_file held: checked() resolves with the
// next check asked for, whose release() lets the stand-in answer it.
function heldChecks() {
  const standIn = createStandIn({ scanMs: 0, page: {} });
  const asked = [];
  const waiting = [];
  const transport = {
    call(method, args) {
      if (method !== 'inspect_firmware_file') return standIn.call(method, args);
      return new Promise((resolve) => {
        const check = { path: args[0], release: () => resolve(standIn.call(method, args)) };
        if (waiting.length) waiting.shift()(check);
        else asked.push(check);
      });
    },
  };
  const checked = () => (asked.length ? Promise.resolve(asked.shift()) : new Promise((r) => waiting.push(r)));
  return { standIn, transport, checked };
}

test('a check that comes back after the user moved on is not shown', async () => {
  // Another file was chosen meanwhile: the first file's late check does not replace the second's.
  {
    const { standIn, transport, checked } = heldChecks();
    const st = createAppState(transport, { every: () => () => {} });
    await st.connect('192.168.68.21', 6601);
    standIn.chooseFile('/home/user/qiro-mg26-1.3.0.gbl');
    const first = st.pickLocalFile();
    const firstCheck = await checked();
    assert.equal(st.localFile.value.check, null, 'no verdict yet: Install waits for it');
    standIn.chooseFile('/home/user/qiro-mg24-1.3.0.gbl');
    const second = st.pickLocalFile();
    (await checked()).release();
    await second;
    firstCheck.release();
    await first;
    assert.equal(st.localFile.value.file_path, '/home/user/qiro-mg24-1.3.0.gbl');
    assert.equal(st.localFile.value.check.matches, true);
  }
  // Another unit was connected meanwhile: its firmware view starts without a chosen file.
  {
    const { standIn, transport, checked } = heldChecks();
    const st = createAppState(transport, { every: () => () => {} });
    await st.connect('192.168.68.21', 6601);
    standIn.chooseFile('/home/user/qiro-mg26-1.3.0.gbl');
    const pick = st.pickLocalFile();
    const late = await checked();
    await st.connect('192.168.68.22', 6601);
    late.release();
    await pick;
    assert.equal(st.connection.value.host, '192.168.68.22');
    assert.equal(st.localFile.value, null);
  }
});
