// The page in a real browser engine (headless Chromium) with the stand-in application:
// hostile text from units and log lines is shown literally, and <html lang> follows the
// language. Chromium runs in a network namespace of its own, so nothing leaves the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function chromiumProblem() {
  if (spawnSync('chromium', ['--version']).status !== 0) return 'chromium is not installed';
  if (spawnSync('unshare', ['--net', 'true']).status !== 0) return 'cannot make a network namespace (needs root)';
  return null;
}
const skip = chromiumProblem() ?? false;

let dir;
function preview() {
  if (dir) return dir;
  dir = mkdtempSync(join(tmpdir(), 'qiro-page-dom-'));
  execFileSync(join(here, 'preview', 'build-preview.sh'), [dir], { stdio: 'ignore' });
  return dir;
}

function dumpDom(fragment, size = '1280,800') {
  const profile = mkdtempSync(join(tmpdir(), 'qiro-page-profile-'));
  try {
    const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
    return execFileSync('unshare', ['--net', '--', 'chromium', '--headless', ...sandbox, '--disable-gpu',
      `--user-data-dir=${profile}`, '--no-first-run', '--disable-background-networking',
      '--disable-component-update', `--window-size=${size}`, '--virtual-time-budget=15000', '--dump-dom',
      `file://${preview()}/preview.html#${fragment}`], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
}

test('hostile hostnames and log lines are shown as text, never as markup', { skip }, () => {
  const dom = dumpDom('scanms=50&unit=192.168.68.23&view=logs&logs=10');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  assert.ok(dom.includes('&lt;img src=x onerror=alert(1)&gt; hostile line'), 'the log line, escaped');
  assert.ok(dom.includes('&lt;img src=x onerror=alert(1)&gt;</span>'), 'the hostname in the sidebar, escaped');
  assert.doesNotMatch(dom, /<img\b/i, 'no image element was made from unit text');
});

test('<html lang> follows the language and the texts are translated', { skip }, () => {
  const dom = dumpDom('scanms=50&lang=el&unit=192.168.68.21');
  assert.match(dom, /<html lang="el">/);
  assert.ok(dom.includes('Επισκόπηση'), 'the Overview tab in Greek');
  assert.ok(dom.includes('Βρέθηκαν στο δίκτυο'), 'the sidebar in Greek');
});

test('a flood of found units draws a bounded list and says who flooded', { skip }, () => {
  const dom = dumpDom('scanms=50&flood=5000');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  const list = /<ul class="units" id="discovered">([\s\S]*?)<\/ul>/.exec(dom)?.[1] ?? '';
  assert.equal((list.match(/<li class="unit/g) ?? []).length, 50, 'the first 50 rows only');
  assert.ok(dom.includes('Not shown: 4,950'), 'the rest counted');
  assert.ok(dom.includes('More than 8 units answered from 10.1.2.3; the rest were ignored.'));
});

test('after a factory reset the settings forms show what the unit holds, not an old copy', { skip }, () => {
  const dom = dumpDom('scanms=50&unit=192.168.68.22&view=settings&act=reset-form');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  const probe = /data-probe="([^"]*)"/.exec(dom)?.[1].replaceAll('&quot;', '"');
  assert.deepEqual(JSON.parse(probe), { hostname: 'qiro-4110', mode: '0', role: '0', tx_power: '10' });
});

test('a failed update keeps its numbered error and its reason in the firmware view after the toast', { skip }, () => {
  const text = (dom, id) => new RegExp(`id="${id}"[^>]*>([^<]*)<`).exec(dom)?.[1];
  const local = dumpDom('scanms=50&unit=192.168.68.21&view=firmware&act=flash-fail&file=/home/user/login.html');
  assert.match(local, /<title>ready<\/title>/);
  assert.match(text(local, 'firmware-error'), /^\[Error 407\] Firmware file contains HTML/);
  assert.equal(text(local, 'firmware-reason'), 'The file is not a GBL image.');
  assert.equal(text(local, 'ota-state'), 'Failed', 'the state in the page\'s language');
  assert.doesNotMatch(local, /class="toast (ok|err)"/, 'the toast is gone');
  const refused = dumpDom('scanms=50&view=firmware&act=flash-fail&file=/home/user/a.gbl');
  assert.equal(text(refused, 'firmware-error'), '[Error 101] Not connected to a device');
  assert.equal(text(refused, 'firmware-reason'), undefined);
});

test('a chosen image shows what it is built for and whether the unit takes it, before Install', { skip }, () => {
  const text = (dom, id) => new RegExp(`id="${id}"[^>]*>([^<]*)<`).exec(dom)?.[1];
  const install = (dom) => /<button[^>]*id="install-local"[^>]*>/.exec(dom)?.[0] ?? '';
  const pick = (file) => dumpDom(`scanms=50&unit=192.168.68.21&view=firmware&act=pick&file=${file}`);

  const other = pick('/home/user/qiro-mg26-1.3.0.gbl');
  assert.match(other, /<title>ready<\/title>/);
  assert.equal(text(other, 'chosen-file'), 'qiro-mg26-1.3.0.gbl · 402.7 kB');
  assert.equal(text(other, 'image-built-for'), 'Built for KEVA-MG26');
  assert.equal(text(other, 'image-verdict'),
    'It does not fit this unit: the unit is a KEVA-MG24 board and refuses an image for KEVA-MG26.');
  assert.match(install(other), /disabled/, 'Install cannot be used for an image the unit refuses');

  const own = pick('/home/user/qiro-mg24-1.3.0.gbl');
  assert.equal(text(own, 'image-built-for'), 'Built for KEVA-MG24');
  assert.equal(text(own, 'image-verdict'), 'It fits this unit.');
  assert.doesNotMatch(install(own), /disabled/);

  const page = pick('/home/user/login.html');
  assert.equal(text(page, 'image-check'), 'The file is not a GBL image.');
  assert.match(install(page), /disabled/);
});

test('About names each library of the page with its own licence and holds its licence text', { skip }, () => {
  const dom = dumpDom('scanms=50&view=about');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  const rows = [...dom.matchAll(/<details class="licence" data-package="([^"]+)">[\s\S]*?<span class="row-value">([^<]*)<\/span>[\s\S]*?<pre class="licence-text">([\s\S]*?)<\/pre>/g)];
  const licences = Object.fromEntries(rows.map(([, pkg, licence]) => [pkg, licence]));
  assert.deepEqual(licences, {
    preact: 'MIT', htm: 'Apache-2.0', '@preact/signals': 'MIT', '@preact/signals-core': 'MIT', uplot: 'MIT',
    '@fontsource-variable/noto-sans-thai': 'OFL-1.1',
  });
  const texts = Object.fromEntries(rows.map(([, pkg, , text]) => [pkg, text]));
  assert.match(texts.htm, /Apache License\s+Version 2\.0/);
  assert.match(texts.preact, /Copyright \(c\) 2015-present Jason Miller/);
  assert.match(texts.uplot, /Leon Sorokin/);
});

test('Pause during a flood keeps the rows in view and counts the new lines once the log is full', { skip }, () => {
  const dom = dumpDom('scanms=50&unit=192.168.68.21&view=logs&act=pause-flood');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  const probe = JSON.parse(/data-probe="([^"]*)"/.exec(dom)?.[1].replaceAll('&quot;', '"'));
  assert.ok(probe.rows >= 10, `${probe.rows} rows inside the list`);
  assert.equal(probe.last, 'zigbee: flood 20499', 'the last line before Pause');
  assert.equal(probe.badge, 'Paused, 1,234 new lines');
});

test('a long line shows shortened in its row and whole after a click', { skip }, () => {
  const dom = dumpDom('scanms=50&unit=192.168.68.21&view=logs&act=long-line');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  const probe = JSON.parse(/data-probe="([^"]*)"/.exec(dom)?.[1].replaceAll('&quot;', '"'));
  assert.deepEqual(probe, { shown: 240, cut: true, whole: 5006 });
});

const probeOf = (dom) => JSON.parse(/data-probe="([^"]*)"/.exec(dom)?.[1].replaceAll('&quot;', '"') ?? 'null');
const resultOf = (dom, key) => {
  const m = new RegExp(`<div class="result ([a-z]*)" role="[a-z]*" data-result="${key}">([^<]*)<`).exec(dom);
  return m && { kind: m[1], text: m[2].trim() };
};

test('a change the unit acknowledged but does not report is a warning beside its control', { skip }, () => {
  const odd = dumpDom('scanms=50&lang=el&unit=192.168.68.21&view=settings&act=mismatch&reports=tx_power:10,role:0');
  assert.match(odd, /<title>ready<\/title>/, 'the preview ran to its end');
  assert.deepEqual(resultOf(odd, 'tx_power'), { kind: 'warn', text: 'Η μονάδα επιβεβαίωσε, αλλά αναφέρει +10 dBm' });
  assert.deepEqual(resultOf(odd, 'role'), { kind: 'warn', text: 'Η μονάδα επιβεβαίωσε, αλλά αναφέρει Συντονιστής' },
    'the role by its translated name');
  const fine = dumpDom('scanms=50&lang=el&unit=192.168.68.21&view=settings&act=mismatch');
  assert.equal(resultOf(fine, 'tx_power').kind, 'ok');
  assert.equal(resultOf(fine, 'role').kind, 'ok');
});

test('the sidebar shows what the connected unit now reports, in the found and saved lists', { skip }, () => {
  const dom = dumpDom('scanms=50&unit=192.168.68.21&act=rename');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  const row = (list) => new RegExp(`<ul class="units" id="${list}">[\\s\\S]*?(<li class="unit[^"]*" data-ip="192\\.168\\.68\\.21">[\\s\\S]*?</li>)`).exec(dom)?.[1] ?? '';
  const found = row('discovered');
  assert.match(found, /<span class="unit-name">qiro-renamed<\/span>/);
  assert.match(found, /<span class="badge ">Router<\/span>/);
  assert.match(found, /<span class="badge ">Remote<\/span>/);
  assert.match(row('saved'), /<span class="unit-name">qiro-renamed<\/span>/);
});

test('a switch of language rewords the toast, the result line and the banner on show', { skip }, () => {
  for (const [to, ping, lost] of [['de', 'Ping gesendet', 'Verbindung verloren'], ['el', 'Το ping στάλθηκε', 'Η σύνδεση χάθηκε']]) {
    const dom = dumpDom(`scanms=50&unit=192.168.68.21&view=settings&act=relang&to=${to}`);
    assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
    assert.match(dom, new RegExp(`<html lang="${to}">`));
    assert.equal(probeOf(dom).toast, ping, `the older toast in ${to}`);
    assert.deepEqual(resultOf(dom, 'ping'), { kind: 'ok', text: ping }, `the result line in ${to}`);
    assert.ok(dom.includes(lost), `the banner in ${to}`);
  }
});

test('toasts cover no control and no result table of a view at 960x620', { skip }, () => {
  const dom = dumpDom('scanms=50&unit=192.168.68.21&select=192.168.68.21,192.168.68.22,192.168.68.23&act=cover', '960,620');
  assert.match(dom, /<title>ready<\/title>/, 'the preview ran to its end');
  assert.deepEqual(probeOf(dom), []);
});

test('controls that cannot work are disabled and say why', { skip }, () => {
  const nopeer = dumpDom('scanms=50&unit=192.168.68.22&view=zigbee');
  for (const id of ['peer-join', 'peer-reset']) {
    assert.match(nopeer, new RegExp(`<button type="button" id="${id}"[^>]* disabled="" title="The connected unit reports no tunnel peer\\."`));
  }
  const peer = dumpDom('scanms=50&unit=192.168.68.21&view=zigbee');
  assert.doesNotMatch(peer, /id="peer-join"[^>]* disabled/);
  const nounit = dumpDom('scanms=50&view=firmware');
  assert.match(nounit, /<button type="button" id="check-firmware"[^>]* disabled=""/);
  assert.match(nounit, /id="check-firmware-reason">Connect to a unit to check for its firmware\.</);
});

test('an event stream opened again neither scans again nor stamps old log lines anew', { skip }, () => {
  const probe = probeOf(dumpDom('scanms=50&unit=192.168.68.21&view=logs&logs=5&act=reconnect'));
  assert.deepEqual(probe.before.scans, 1);
  assert.deepEqual({ scans: probe.scans, logs: probe.logs, first: probe.first, running: probe.running },
    { scans: 1, logs: probe.before.logs, first: probe.before.first, running: false });
});

test.after(() => dir && rmSync(dir, { recursive: true, force: true }));
