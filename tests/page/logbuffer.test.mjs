// The page's log buffer and the arithmetic of the virtualised list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LogBuffer, isAtBottom, visibleRange } from '../../web/js/logbuffer.js';

test('the buffer keeps the newest lines and the filter follows evictions', () => {
  const b = new LogBuffer(100);
  b.setFilter('keep');
  for (let i = 0; i < 1000; i++) b.push(i % 10 === 0 ? `keep ${i}` : `drop ${i}`, i);
  assert.equal(b.size, 100);
  assert.equal(b.visibleCount, 10, 'only the matches still held');
  assert.equal(b.visibleAt(0).text, 'keep 900');
  assert.equal(b.visibleAt(9).text, 'keep 990');
  b.setFilter('');
  assert.equal(b.visibleCount, 100);
  assert.equal(b.visibleAt(1).text, 'drop 901');
  assert.equal(b.visibleAt(99).timestamp, 999);
  b.setFilter('KEEP 95');
  assert.deepEqual(b.visibleLines().map((l) => l.text), ['keep 950']);
  b.clear();
  assert.equal(b.size, 0);
  assert.equal(b.visibleCount, 0);
});

test('a long flood stays bounded and in order', () => {
  const b = new LogBuffer(1000);
  for (let i = 0; i < 50000; i++) b.push(`line ${i}`, i);
  assert.equal(b.size, 1000);
  assert.ok(b.lines.length <= 2 * 1000 + 1, 'the backing array is compacted');
  for (let i = 0; i < 1000; i += 111) assert.equal(b.visibleAt(i).text, `line ${49000 + i}`);
});

test('only the rows in view (and a few spare) are drawn', () => {
  assert.deepEqual(visibleRange(0, 400, 20, 5000, 10), { start: 0, end: 30 });
  assert.deepEqual(visibleRange(20000, 400, 20, 5000, 10), { start: 990, end: 1030 });
  assert.deepEqual(visibleRange(99600, 400, 20, 5000, 10), { start: 4970, end: 5000 });
  assert.deepEqual(visibleRange(0, 400, 20, 0, 10), { start: 0, end: 0 });
  assert.equal(isAtBottom(9600, 400, 10000, 20), true);
  assert.equal(isAtBottom(9000, 400, 10000, 20), false);
});
