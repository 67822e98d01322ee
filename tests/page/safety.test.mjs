// The page's safety rules, checked on its sources: a strict CSP in index.html, no inline
// script or style there, no code path that turns text into markup or code, and no state
// kept behind the app state the views are given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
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

// Every module of the page, as paths.
function pageModules() {
  const files = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name));
      else if (e.name.endsWith('.js')) files.push(join(dir, e.name));
    }
  };
  walk(join(web, 'js'));
  return files;
}

test('no page module writes markup or evaluates text', () => {
  const files = pageModules();
  assert.ok(files.length >= 10);
  const forbidden = /innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write|\beval\(|new Function\(|setTimeout\(\s*['"`]/;
  for (const f of files) assert.doesNotMatch(readFileSync(f, 'utf8'), forbidden, f);
});

// The page's state is made by createAppState and given to the views: a signal or effect made
// when a module loads would be one state shared by every page state and test.
test('no page module keeps state at module level, and no view imports the state module', () => {
  // The language is the one exception: the texts of every state and view follow it.
  const allowed = new Set(['i18n.js']);
  const moduleState = /^(export )?(const|let) \w+ = (signal|computed)\(|^effect\(/m;
  for (const f of pageModules()) {
    const name = relative(join(web, 'js'), f);
    const text = readFileSync(f, 'utf8');
    if (!allowed.has(name)) assert.doesNotMatch(text, moduleState, name);
    if (name.startsWith('views/')) assert.doesNotMatch(text, /from '\.\.\/state\.js'/, name);
  }
});
