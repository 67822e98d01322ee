// The page's safety rules, checked on its sources: a strict CSP in index.html, no inline
// script or style there, and no code path that turns text into markup or code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

test('index.html carries the strict policy and loads only the bundle', () => {
  const html = readFileSync(join(web, 'index.html'), 'utf8');
  const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)?.[1];
  assert.ok(csp, 'a CSP meta element');
  const directives = Object.fromEntries(csp.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives['default-src'], ["'none'"]);
  assert.deepEqual(directives['script-src'], ["'self'"]);
  assert.deepEqual(directives['style-src'], ["'self'"]);
  assert.deepEqual(directives['font-src'], ["'self'"]);
  assert.deepEqual(directives['img-src'], ["'self'", 'data:']);
  assert.deepEqual(directives['connect-src'], ["'self'"]);
  assert.ok(!/unsafe-inline|unsafe-eval|https?:/.test(csp));
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2].trim()]), [['src="dist/app.js" defer', '']]);
  assert.ok(!/\sstyle=|\son[a-z]+=|<style/i.test(html), 'no inline style or handler');
  assert.match(html, /<html lang="en">/);
});

test('no page module writes markup or evaluates text', () => {
  const files = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name));
      else if (e.name.endsWith('.js')) files.push(join(dir, e.name));
    }
  };
  walk(join(web, 'js'));
  assert.ok(files.length >= 10);
  const forbidden = /innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write|\beval\(|new Function\(|setTimeout\(\s*['"`]/;
  for (const f of files) assert.doesNotMatch(readFileSync(f, 'utf8'), forbidden, f);
});
