// The names of values the application reports (bridge mode, role, addressing, network state,
// boot reason, update state), rendered through the page's own lookups in every language, and
// the texts the page writes around numbers and results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CATALOGS, LANGUAGES, formatNumber, language, message, setLanguage, t } from '../../web/js/i18n.js';
import {
  bootReasonText, enumName, enumText, errorHelp, firmwareStateText, formatDateTime, formatDbm, formatPercent, stageHelp,
} from '../../web/js/format.js';
import { createStandIn } from '../../web/js/standin.js';
import { createAppState } from '../../web/js/state.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const read = (path) => readFileSync(join(root, path), 'utf8');

// The value names of one enum of the unit's schema, without their prefix.
function schemaNames(enumName, prefix) {
  const body = new RegExp(`enum ${enumName} \\{([^}]*)\\}`).exec(read('src/qiro/proto/qiro_management.proto'))[1];
  return [...body.matchAll(/(\w+)\s*=\s*\d+;/g)].map((m) => m[1].replace(prefix, ''));
}

// What the application sends, read from its sources, so that a name it starts to send
// without a translation fails here.
const REPORTED = {
  mode: [...read('src/qiro/models.cpp').matchAll(/MODE_CLIENT \? "(\w+)" : "(\w+)"/g)].flatMap((m) => [m[1], m[2]]),
  role: schemaNames('ZigbeeRole', 'ROLE_'),
  ipmode: schemaNames('IpAssignmentMode', 'IP_MODE_'),
  netstate: [...schemaNames('NetworkState', 'NET_STATE_'),
    ...[...read('src/qiro/models.cpp').matchAll(/return "([A-Z_]+)";/g)].map((m) => m[1])],
  boot: [.../BOOT_REASON_NAMES\{([^;]*)\};/.exec(read('src/qiro/constants.hpp'))[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]),
  state: [...new Set([...read('app/protocol_bridge/firmware.cpp').matchAll(/"state"[\],]\s*=?\s*"([A-Z]+)"/g),
    ...read('app/protocol_bridge/protocol_bridge.cpp').matchAll(/"state", "([A-Z]+)"/g)].map((m) => m[1]))],
};

const RENDER = {
  mode: (v, lang) => enumText('mode', v, lang),
  role: (v, lang) => enumText('role', v, lang),
  ipmode: (v, lang) => enumText('ipmode', v, lang),
  netstate: (v, lang) => enumText('netstate', v, lang),
  boot: bootReasonText,
  state: firmwareStateText,
};

test('the application sends the names the sources were read for', () => {
  assert.deepEqual(REPORTED.mode.sort(), ['MASTER', 'REMOTE']);
  assert.deepEqual(REPORTED.role, ['COORDINATOR', 'ROUTER', 'RECOVERY']);
  assert.ok(REPORTED.netstate.includes('NO_NETWORK') && REPORTED.netstate.includes('FORMED'), REPORTED.netstate.join());
  assert.ok(REPORTED.boot.includes('POWERON') && REPORTED.boot.includes('BOOTLOADER (OTA Success)'), REPORTED.boot.join());
  assert.deepEqual(REPORTED.state.sort(), ['DOWNLOADING', 'ERROR', 'IDLE', 'PREPARING', 'REBOOTING']);
});

test('every reported name renders as a text of the catalogue in every language', () => {
  const states = [...REPORTED.state, 'FLASHING', 'VERIFYING']; // FLASHING and VERIFYING come from the progress text
  for (const lang of LANGUAGES) {
    const texts = new Set(Object.values(CATALOGS[lang]).filter((v) => typeof v === 'string'));
    for (const [kind, render] of Object.entries(RENDER)) {
      for (const name of kind === 'state' ? states : REPORTED[kind]) {
        const shown = render(name, lang);
        assert.ok(texts.has(shown), `${lang}: ${kind} ${name} shows "${shown}"`);
      }
    }
  }
  assert.equal(enumText('netstate', 'FORMED', 'de'), 'Netzwerk gebildet');
  assert.equal(bootReasonText('BOOTLOADER (OTA Success)', 'en'), 'Bootloader (update installed)');
  assert.equal(firmwareStateText('FLASHING', 'fr'), 'Écriture');
});

test('names the page does not know are shown as the unit gave them', () => {
  const cases = [
    [enumText('netstate', 'UNKNOWN(9)', 'de'), 'UNKNOWN(9)'],
    [enumText('role', 'UNKNOWN(7)', 'uk'), 'UNKNOWN(7)'],
    [enumText('mode', undefined, 'en'), '—'],
    [bootReasonText('UNKNOWN(0x2A)', 'th'), 'UNKNOWN(0x2A)'],
    [bootReasonText('toString', 'en'), 'toString'],
    [bootReasonText(null, 'en'), '—'],
    [firmwareStateText('PAUSED', 'pl'), 'PAUSED'],
  ];
  for (const [shown, expected] of cases) assert.equal(shown, expected);
});

test('every numbered error the application gives has an explanation in every language', () => {
  const dir = join(root, 'app/protocol_bridge');
  const sources = readdirSync(dir).filter((f) => f.endsWith('.cpp')).map((f) => read(`app/protocol_bridge/${f}`)).join('\n');
  const codes = new Set([
    ...[...sources.matchAll(/\b(?:api_error|error_text)\(\s*(\d{3})\b/g)].map((m) => Number(m[1])),
    ...[...sources.matchAll(/\[Error (\d{3})\]/g)].map((m) => Number(m[1])),
  ]);
  assert.ok(codes.size > 40, `found ${codes.size} codes`);
  for (const lang of LANGUAGES) {
    const texts = new Set(Object.values(CATALOGS[lang]));
    for (const code of codes) {
      const help = errorHelp(`[Error ${code}] something went wrong`, lang);
      assert.ok(help && texts.has(help), `${lang}: no explanation for ${code}`);
    }
  }
  assert.equal(errorHelp('[Error 999] not a code of the application', 'en'), null);
  assert.equal(errorHelp('Upload failed: 500', 'en'), null, 'a text without a code');
  assert.equal(errorHelp('[Error 412] Firmware model mismatch: x', 'de'), CATALOGS.de['errhelp.wrong_model']);
});

test('every stage text of an update has an explanation in every language', () => {
  // The stage texts as the application sets them, and the library's progress texts that
  // become stages; the file name and the percentage are filled in as a transfer would.
  const texts = [
    ...read('app/protocol_bridge/firmware.cpp').matchAll(/(?:"stage"[\],]\s*=?\s*|\bstage = )"([^"]+)"/g),
    ...read('src/qiro/client_ota.cpp').matchAll(/report\(\w+, "([^"]+)"\)/g),
  ].map((m) => m[1]).filter((text) => !text.endsWith(' ')); // "Loading " + name + "..."
  assert.ok(texts.includes('Upgrade halted on model mismatch') && texts.includes('Erasing flash slot...'), texts.join());
  const stages = [...new Set(texts), 'idle', 'Loading fw-2.1.0.gbl...', '0%', '57%', '100%'];
  const seen = new Set();
  for (const lang of LANGUAGES) {
    const catalogue = new Set(Object.values(CATALOGS[lang]));
    for (const stage of stages) {
      const help = stageHelp(stage, lang);
      assert.ok(help && catalogue.has(help), `${lang}: no explanation for "${stage}"`);
      if (lang === 'en') seen.add(help);
    }
  }
  assert.equal(seen.size, 13, 'each kind of stage is told apart');
  assert.equal(stageHelp('57%', 'de'), CATALOGS.de['stagehelp.sending']);
  for (const unknown of ['Loading ...', '1234%', 'Upgrade halted', null]) assert.equal(stageHelp(unknown, 'en'), null, unknown);
});

test('units and percentages are written the language\u2019s way', () => {
  assert.equal(formatDbm(10, 'en'), '+10 dBm');
  assert.equal(formatDbm(-3, 'de'), '-3 dBm');
  assert.equal(formatDbm(0, 'uk'), '0 дБм');
  assert.equal(formatPercent(42, 'en'), '42%');
  assert.match(formatPercent(42.5, 'de'), /^42,5[\u00a0\u202f]%$/);
  assert.match(formatPercent(7, 'th'), /^7\s?%$/);
  assert.equal(t('settings.tx_power_saved', { dbm: formatDbm(12, 'uk') }, 'uk'), 'Потужність передавання встановлено: +12 дБм');
});

test('Portuguese follows the rules of Portugal for plurals, numbers and dates', () => {
  assert.equal(t('logs.paused_new', { count: 0 }, 'pt'), t('logs.paused_new', { count: 2 }, 'pt').replace('2', '0'));
  assert.notEqual(t('logs.paused_new', { count: 0 }, 'pt'), t('logs.paused_new', { count: 1 }, 'pt').replace('1', '0'));
  assert.equal(formatNumber(1234.5, 'pt'), '1234,5');
  assert.match(formatDateTime(Date.UTC(2026, 0, 5, 12) / 1000, 'pt'), /^05\/01\/2026/);
});

test('a message is worded in the language current when it is shown', () => {
  const saved = message('settings.role_saved', { role: enumName('role', 'COORDINATOR') });
  assert.equal(saved.text('de'), 'Das Gerät meldet jetzt die Rolle Koordinator');
  assert.equal(saved.text('uk'), 'Пристрій тепер повідомляє роль Координатор');
  const was = language.value;
  try {
    setLanguage('nl');
    assert.equal(String(saved), 'Het apparaat meldt nu de rol Coördinator');
  } finally {
    setLanguage(was);
  }
});

test('a settings result beside its control follows a language switch', async () => {
  const standIn = createStandIn({ scanMs: 20, fastMs: 5, language: 'de', page: {} });
  const s = createAppState(standIn, { timing: { firstTryMs: 5, retryMs: 10, limitMs: 2000 } });
  const was = language.value;
  try {
    await s.loadStart();
    assert.equal((await s.connect('192.168.68.21', 6601)).success, true);
    await s.saveBridgeMode({ mode: 1, target_ip: '', auto_discover: true });
    await s.saveRole(1);
    await s.saveTxPower(7);
    const shown = () => ['bridge_mode', 'role', 'tx_power'].map((k) => String(s.results.value[k].text));
    assert.deepEqual(shown(), [
      'Gespeichert. Modus: Remote; Master: automatisch gefunden',
      'Das Gerät meldet jetzt die Rolle Router',
      'Sendeleistung auf +7 dBm gesetzt',
    ]);
    setLanguage('it');
    assert.deepEqual(shown(), [
      'Salvato. Modalità: Remota; master: trovato automaticamente',
      'L’unità ora indica il ruolo Router',
      'Potenza di trasmissione impostata a +7 dBm',
    ]);
  } finally {
    setLanguage(was);
    await s.disconnect?.();
  }
});
