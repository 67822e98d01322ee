// Field checks of the page: the same rules the application applies before it sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkBridgeModeForm, checkHost, checkHostname, checkNetworkForm, checkPort, checkTxPower,
  isValidTarget, parseIPv4, trimBlanks,
} from '../../web/js/validate.js';

test('IPv4 text follows the inet_aton rules of the application', () => {
  const cases = [
    ['192.168.1.50', [192, 168, 1, 50]],
    ['10.1', [10, 0, 0, 1]], // the last part fills the remaining bytes
    ['10.1.2', [10, 1, 0, 2]],
    ['3232235777', [192, 168, 1, 1]],
    ['0x7f.1', [127, 0, 0, 1]],
    ['010.0.0.1', [8, 0, 0, 1]], // leading zero: octal
    ['0', [0, 0, 0, 0]],
    ['1.65535', [1, 0, 255, 255]],
    ['1.16777215', [1, 255, 255, 255]],
    ['255.255.255.255', [255, 255, 255, 255]],
    ['08.1.1.1', null], // 8 is no octal digit
    ['256.1.1.1', null],
    ['1.2.3.256', null],
    ['1.16777216', null],
    ['4294967296', null],
    ['1.2.3.4.5', null],
    ['1..2.3', null],
    ['1.2.3.', null],
    [' 1.2.3.4', null],
    ['1.2.3.4 ', null],
    ['', null],
    ['a.b.c.d', null],
    ['0x', [0, 0, 0, 0]],
    ['1.2.3.4x', null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseIPv4(text), expected, text);
});

test('hostnames are trimmed of C blanks only and counted in characters', () => {
  assert.equal(checkHostname(`  ${'a'.repeat(31)}\t\n`), null);
  assert.equal(checkHostname('a'.repeat(32)), 'validation.hostname_too_long');
  assert.equal(checkHostname('ä'.repeat(31)), null, 'two-byte characters count once');
  assert.equal(checkHostname('😀'.repeat(31)), null, 'surrogate pairs count once');
  assert.equal(checkHostname(''), null, 'an empty name is allowed');
  assert.equal(trimBlanks('\u00a0x\u00a0'), '\u00a0x\u00a0', 'no-break space is not a C blank');
  assert.equal(trimBlanks('\v\fx\r'), 'x');
});

test('transmit power is a whole number from -30 to 30', () => {
  for (const ok of ['-30', '30', '0', '+8', ' 12 ']) assert.equal(checkTxPower(ok), null, ok);
  assert.equal(checkTxPower('31'), 'validation.tx_power_range');
  assert.equal(checkTxPower('-31'), 'validation.tx_power_range');
  for (const bad of ['1.5', '', 'abc', '1e1']) assert.equal(checkTxPower(bad), 'validation.tx_power_integer', bad);
});

test('the IP settings form needs an address for static addressing and valid addresses', () => {
  assert.deepEqual(checkNetworkForm({ mode: 'DHCP', ip: '', netmask: '', gateway: '', dns: '' }), {});
  assert.deepEqual(checkNetworkForm({ mode: 'STATIC', ip: '', netmask: '', gateway: '', dns: '' }), {
    ip: 'validation.static_needs_ip',
  });
  assert.deepEqual(
    checkNetworkForm({ mode: 'STATIC', ip: '10.0.0.5', netmask: '255.255.255.0', gateway: '10.0.0.300', dns: 'x' }),
    { gateway: 'validation.ipv4', dns: 'validation.ipv4' },
  );
});

test('the bridge mode form: auto-discover only in REMOTE, a Master address otherwise', () => {
  assert.deepEqual(checkBridgeModeForm({ mode: 0, target_ip: '', auto_discover: true }), {
    auto_discover: 'validation.auto_discover_remote',
  });
  assert.deepEqual(checkBridgeModeForm({ mode: 1, target_ip: '', auto_discover: false }), {
    target_ip: 'validation.required',
  });
  assert.deepEqual(checkBridgeModeForm({ mode: 1, target_ip: '', auto_discover: true }), {});
  assert.deepEqual(checkBridgeModeForm({ mode: 1, target_ip: '10.0.0.1', auto_discover: false }), {});
  assert.deepEqual(checkBridgeModeForm({ mode: 0, target_ip: '300.1.1.1', auto_discover: false }), {
    target_ip: 'validation.ipv4',
  });
});

test('a typed unit address is an IPv4 address or a host name, and the port 1 to 65535', () => {
  for (const ok of ['192.168.1.50', 'qiro-kitchen', 'unit.lan', '10.1']) assert.equal(checkHost(ok), null, ok);
  assert.equal(checkHost('192.168.1.'), 'validation.ipv4', 'the pre-filled prefix alone');
  assert.equal(checkHost('192.168.1.300'), 'validation.ipv4');
  assert.equal(checkHost('   '), 'validation.required');
  assert.equal(checkHost('bad host'), 'validation.host');
  assert.equal(checkHost('-x'), 'validation.host');
  for (const ok of ['1', '6601', '65535']) assert.equal(checkPort(ok), null, ok);
  for (const bad of ['0', '65536', '66.1', '', 'x']) assert.equal(checkPort(bad), 'validation.port', bad);
});

test('Zigbee targets are accepted exactly as the application accepts them', () => {
  const cases = [
    [{ ip: '10.0.0.2', port: 6601 }, true],
    [{ ip: '10.0.0.2', port: 6601, extra: 1 }, true],
    [{ ip: '10.0.0.2', port: '6601' }, false],
    [{ ip: '10.0.0.2', port: 0 }, false],
    [{ ip: '10.0.0.2', port: 65536 }, false],
    [{ ip: '10.0.0.2', port: true }, false],
    [{ ip: '10.0.0.2', port: 6601.5 }, false],
    [{ ip: '', port: 6601 }, false],
    [{ ip: 7, port: 6601 }, false],
    ['10.0.0.2:6601', false],
    [null, false],
  ];
  for (const [t, ok] of cases) assert.equal(isValidTarget(t), ok, JSON.stringify(t));
});
