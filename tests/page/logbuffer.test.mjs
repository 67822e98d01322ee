// The page's log buffer and the arithmetic of the virtualised list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LOG_ROW_CHARS, LogBuffer, isAtBottom, rowText, visibleRange } from '../../web/js/logbuffer.js';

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
  assert.equal(b.texts.length, 1000, 'the ring never grows');
  assert.equal(b.texts.filter((x) => x !== undefined).length, 1000, 'evicted lines are let go');
  for (let i = 0; i < 1000; i += 111) assert.equal(b.visibleAt(i).text, `line ${49000 + i}`);
});

test('a filter set on a full ring that has wrapped finds the held lines in order, and follows new ones', () => {
  const b = new LogBuffer(7);
  for (let i = 0; i < 23; i++) b.push(i % 3 ? `a${i}` : `B${i}`, i);
  b.setFilter('b');
  assert.deepEqual(b.visibleLines().map((l) => [l.text, l.timestamp]), [['B18', 18], ['B21', 21]]);
  for (let i = 23; i < 30; i++) b.push(i % 3 ? `a${i}` : `B${i}`, i);
  assert.deepEqual(b.visibleLines().map((l) => l.text), ['B24', 'B27']);
  b.setFilter('a2+(');
  assert.equal(b.visibleCount, 0, 'the filter is text, not a pattern');
  b.push('xa2+(y', 30);
  assert.deepEqual(b.visibleLines().map((l) => l.text), ['xa2+(y']);
});

test('a snapshot keeps its lines while a full buffer moves on, and counts the lines since', () => {
  const b = new LogBuffer(100);
  for (let i = 0; i < 150; i++) b.push(`line ${i}`, i);
  const snap = b.snapshot();
  for (let i = 150; i < 1384; i++) b.push(`line ${i}`, i);
  assert.equal(snap.length, 100);
  assert.deepEqual([snap.at(0).text, snap.at(99).text, snap.at(99).timestamp], ['line 50', 'line 149', 149]);
  assert.equal(b.visibleCount - snap.length, 0, 'the held count stays the same once full');
  assert.equal(b.arrived - snap.arrived, 1234, 'the lines that came since');
  b.clear();
  b.push('after clear', 0);
  assert.equal(b.arrived - snap.arrived, 1235, 'a clear does not reset the count');
});

test('a row shows the start of a long line and says it is cut', () => {
  const cases = [
    ['short', 'short', false],
    ['x'.repeat(LOG_ROW_CHARS), 'x'.repeat(LOG_ROW_CHARS), false],
    ['y'.repeat(5000), 'y'.repeat(LOG_ROW_CHARS), true],
    // A character outside the basic plane across the cut is not split in half.
    ['z'.repeat(LOG_ROW_CHARS - 1) + '\u{1F600}tail', 'z'.repeat(LOG_ROW_CHARS - 1), true],
  ];
  for (const [line, text, cut] of cases) assert.deepEqual(rowText(line), { text, cut }, line.slice(0, 20));
});

test('only the rows in view (and a few spare) are drawn', () => {
  assert.deepEqual(visibleRange(0, 400, 20, 5000, 10), { start: 0, end: 30 });
  assert.deepEqual(visibleRange(20000, 400, 20, 5000, 10), { start: 990, end: 1030 });
  assert.deepEqual(visibleRange(99600, 400, 20, 5000, 10), { start: 4970, end: 5000 });
  assert.deepEqual(visibleRange(0, 400, 20, 0, 10), { start: 0, end: 0 });
  assert.equal(isAtBottom(9600, 400, 10000, 20), true);
  assert.equal(isAtBottom(9000, 400, 10000, 20), false);
});
