// Completeness of the page's translations and the i18n module's plural and fallback rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CATALOGS, LANGUAGES, placeholders, t } from '../../web/js/i18n.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const en = CATALOGS.en;

// Texts that any language may write as English does: product and protocol names, units
// and technical loanwords.
const SAME_EVERYWHERE = new Set([
  'view.zigbee', 'ipmode.DHCP', 'overview.eui64', 'about.title', 'units.pro', 'settings.ping', 'unit.dbm',
  'boot.watchdog', 'boot.bootloader',
]);
// Loanwords that a language writes exactly as English does.
const SAME_IN = {
  de: ['view.firmware', 'overview.firmware', 'mode.MASTER', 'mode.REMOTE', 'role.ROUTER', 'units.manual_port',
       'units.pro', 'overview.hostname', 'overview.zigbee', 'about.app_version', 'about.build_commit',
       'fleet.col.hostname', 'fleet.col.fw_version', 'fleet.facet.fw_version'],
  fr: ['units.manual_port', 'units.pro', 'settings.mode', 'settings.maintenance', 'firmware.channel_stable', 'about.licences',
       'fleet.col.mode', 'fleet.facet.mode'],
  es: ['view.firmware', 'common.no', 'units.pro',
       'fleet.col.fw_version', 'fleet.facet.fw_version'],
  it: ['view.firmware', 'common.no', 'units.pro', 'overview.client_slot', 'role.ROUTER', 'view.backup',
       'fleet.col.fw_version', 'fleet.facet.fw_version'],
  pt: ['view.firmware', 'units.pro', 'role.ROUTER',
       'fleet.col.fw_version', 'fleet.facet.fw_version'],
  nl: ['view.firmware', 'units.pro', 'units.protocol', 'overview.model', 'firmware.online', 'about.build_target',
       'role.ROUTER',
       'fleet.col.model', 'fleet.col.fw_version', 'fleet.facet.model', 'fleet.facet.fw_version'],
  pl: ['view.firmware', 'role.ROUTER',
       'fleet.col.model', 'fleet.facet.model'],
  cs: ['view.firmware', 'overview.role', 'settings.restart',
       'fleet.col.model', 'fleet.col.fw_version', 'fleet.facet.model', 'fleet.facet.fw_version', 'fleet.facet.role'],
  hu: ['about.build_target'],
  sk: ['fleet.col.model', 'fleet.facet.model'],
};

test('the page offers exactly the languages the application accepts', () => {
  const header = readFileSync(join(root, 'app/protocol_bridge/settings_file.hpp'), 'utf8');
  const list = /UI_LANGUAGES\[\]\s*=\s*\{([^}]*)\}/.exec(header)[1];
  const codes = [...list.matchAll(/"([a-z]+)"/g)].map((m) => m[1]);
  assert.equal(codes.length, 14);
  assert.deepEqual([...LANGUAGES].sort(), [...codes].sort());
  const files = readdirSync(join(root, 'web/i18n')).map((f) => f.replace(/\.json$/, '')).sort();
  assert.deepEqual(files, [...codes].sort());
});

test('every language has every key, no more, with the same placeholders', () => {
  for (const lang of LANGUAGES) {
    const cat = CATALOGS[lang];
    assert.deepEqual(Object.keys(cat).sort(), Object.keys(en).sort(), `${lang}: keys`);
    for (const key of Object.keys(en)) {
      assert.deepEqual(placeholders(cat[key]), placeholders(en[key]), `${lang}: ${key}`);
      assert.equal(typeof cat[key], typeof en[key], `${lang}: ${key} plural or not`);
    }
  }
});

test('plural entries have every form the language needs, and only those', () => {
  for (const lang of LANGUAGES) {
    const needed = new Intl.PluralRules(lang).resolvedOptions().pluralCategories.sort();
    for (const [key, value] of Object.entries(CATALOGS[lang])) {
      if (typeof value !== 'object') continue;
      assert.deepEqual(Object.keys(value).sort(), needed, `${lang}: ${key}`);
      for (const form of Object.values(value)) assert.ok(form.includes('{count}'), `${lang}: ${key} shows the count`);
    }
  }
});

test('no English is left in a translated file', () => {
  for (const lang of LANGUAGES.filter((l) => l !== 'en')) {
    const allowed = new Set([...SAME_EVERYWHERE, ...(SAME_IN[lang] ?? [])]);
    const same = Object.keys(en).filter((k) => JSON.stringify(CATALOGS[lang][k]) === JSON.stringify(en[k]));
    assert.deepEqual(same.filter((k) => !allowed.has(k)), [], `${lang}: texts identical to English`);
    assert.notEqual(CATALOGS[lang]['language.name'], en['language.name']);
  }
});

test('every key the page asks for exists', () => {
  const dir = join(root, 'web/js');
  const sources = [...readdirSync(dir), ...readdirSync(join(dir, 'views')).map((f) => `views/${f}`)]
    .filter((f) => f.endsWith('.js'))
    .map((f) => readFileSync(join(dir, f), 'utf8'))
    .join('\n');
  const used = new Set([...sources.matchAll(/\bt\('([a-z_]+\.[A-Za-z_.]+)'/g)].map((m) => m[1]));
  // Keys the validators and the maintenance list pass as values.
  for (const m of sources.matchAll(/'((?:validation|settings)\.[a-z_]+)'/g)) used.add(m[1]);
  // Keys built from a value the unit reports or from a view name.
  // (Names the unit reports are rendered through their lookups in i18n-names.test.mjs.)
  for (const v of ['overview', 'settings', 'zigbee', 'firmware', 'logs', 'backup', 'about']) used.add(`view.${v}`);
  for (const v of ['disconnected', 'connected', 'attached']) used.add(`overview.client_${v}`);
  for (const v of ['stable', 'dev']) used.add(`firmware.channel_${v}`);
  const missing = [...used].filter((k) => !(k in en));
  assert.deepEqual(missing, []);
  assert.ok(used.size > 150, `found ${used.size} keys in the sources`);
});

test('plural forms follow Intl.PluralRules and placeholders are filled', () => {
  assert.equal(t('logs.copied', { count: 1 }, 'en'), '1 line copied');
  assert.equal(t('logs.copied', { count: 2000 }, 'en'), '2,000 lines copied');
  assert.equal(t('logs.copied', { count: 2 }, 'pl'), 'Skopiowano 2 wiersze');
  assert.equal(t('logs.copied', { count: 5 }, 'pl'), 'Skopiowano 5 wierszy');
  assert.equal(t('logs.copied', { count: 22 }, 'pl'), 'Skopiowano 22 wiersze');
  assert.equal(t('logs.copied', { count: 3 }, 'uk'), 'Скопійовано 3 рядки');
  assert.equal(t('logs.copied', { count: 5 }, 'th'), 'คัดลอก 5 บรรทัดแล้ว');
  assert.equal(t('logs.copied', { count: 1234 }, 'de'), '1.234 Zeilen kopiert');
  assert.equal(t('units.connect_to', { unit: '<b>x</b>' }, 'en'), 'Connect to <b>x</b>');
  assert.equal(t('no.such.key', {}, 'en'), 'no.such.key');
  assert.equal(t('units.protocol', {}, 'en'), 'Protocol {version}', 'a missing parameter stays visible');
});
