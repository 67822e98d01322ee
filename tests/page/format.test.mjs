// Display forms of unit values, in the page's languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  enumText, errorCode, formatBytes, formatCatalogDate, formatDbm, formatDuration, formatHex16,
  formatLogTime, formatPercent, orDash,
} from '../../web/js/format.js';

test('byte counts use binary steps and the language\'s number form', () => {
  assert.equal(formatBytes(512, 'en'), '512 byte');
  assert.equal(formatBytes(1536, 'en'), '1.5 kB');
  assert.equal(formatBytes(1536, 'de'), '1,5 kB');
  assert.equal(formatBytes(412345, 'en'), '402.7 kB');
  assert.equal(formatBytes(null, 'en'), '—');
});

test('durations show the two largest units', () => {
  assert.equal(formatDuration(0, 'en'), '0s');
  assert.equal(formatDuration(59, 'en'), '59s');
  assert.equal(formatDuration(3600 * 26 + 61, 'en'), '1d 2h');
  assert.equal(formatDuration(5321, 'en'), '1h 28m');
  assert.equal(formatDuration(90061, 'en'), '1d 1h');
});

test('identifiers, powers, percentages and dashes', () => {
  assert.equal(formatHex16(0x1a62), '0x1A62');
  assert.equal(formatHex16(0), '0x0000');
  assert.equal(formatDbm(10, 'en'), '+10 dBm');
  assert.equal(formatDbm(-30, 'en'), '-30 dBm');
  assert.equal(formatDbm(0, 'en'), '0 dBm');
  assert.equal(formatPercent(12.3, 'en'), '12.3%');
  assert.equal(formatPercent(12.3, 'de'), '12,3\u00a0%');
  assert.equal(orDash(''), '—');
  assert.equal(orDash(0), '0');
});

test('log times keep milliseconds on a 24-hour clock', () => {
  const ts = Date.UTC(2026, 11, 21, 15, 4, 5, 678) / 1000;
  const text = formatLogTime(ts, 'en');
  assert.match(text, /^\d{2}:04:05\.678$/);
});

test('catalogue dates are shown in the language\'s form, other texts as given', () => {
  assert.equal(formatCatalogDate('2026-11-02', 'en'), 'Nov 2, 2026');
  assert.equal(formatCatalogDate('2026-11-02', 'de'), '02.11.2026');
  assert.equal(formatCatalogDate('<b>soon</b>', 'en'), '<b>soon</b>');
  assert.equal(formatCatalogDate('', 'en'), '—');
});

test('the numbered code of an error text, and names the page does not know', () => {
  assert.equal(errorCode('[Error 316] Failed on 1 of 3 units'), 316);
  assert.equal(errorCode('GTK clipboard unavailable'), null);
  assert.equal(enumText('role', 'ROUTER'), 'Router');
  assert.equal(enumText('role', 'UNKNOWN(7)'), 'UNKNOWN(7)');
});

test('a process under the C locale gets a language tag Intl accepts', async () => {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  try {
    for (const [given, expected] of [['C', 'en-US'], ['', 'en-US'], ['de-DE', 'de-DE']]) {
      Object.defineProperty(globalThis, 'navigator', { value: { language: given }, configurable: true });
      await import(`../../web/js/locale-guard.js?${given || 'empty'}`);
      assert.equal(globalThis.navigator.language, expected, given);
      assert.doesNotThrow(() => new Intl.NumberFormat(globalThis.navigator.language));
    }
  } finally {
    if (saved) Object.defineProperty(globalThis, 'navigator', saved);
    else delete globalThis.navigator;
  }
});
