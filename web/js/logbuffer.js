// The page's copy of the unit's log: a bounded buffer of lines (text and arrival time),
// a text filter kept up to date as lines arrive, and the arithmetic of the virtualised
// list, which draws only the rows in view so that a flood of lines costs one small render
// per frame.

export const LOG_CAPACITY = 20000;

export class LogBuffer {
  constructor(capacity = LOG_CAPACITY) {
    this.capacity = capacity;
    this.clear();
  }

  clear() {
    // Lines are numbered by seq; the buffer holds seq first..next-1.
    this.lines = [];
    this.head = 0; // index in this.lines of the oldest line held
    this.first = 0;
    this.next = 0;
    this.filter = '';
    this.matches = []; // seqs of the held lines that pass the filter, oldest first
    this.matchHead = 0;
  }

  get size() {
    return this.next - this.first;
  }

  push(text, timestamp) {
    this.lines.push({ seq: this.next, text, timestamp });
    if (this.passes(text)) this.matches.push(this.next);
    this.next++;
    if (this.size > this.capacity) this.dropOldest(this.size - this.capacity);
  }

  dropOldest(n) {
    this.head += n;
    this.first += n;
    while (this.matchHead < this.matches.length && this.matches[this.matchHead] < this.first) {
      this.matchHead++;
    }
    // Compact now and then rather than shifting on every line.
    if (this.head > this.capacity) {
      this.lines = this.lines.slice(this.head);
      this.head = 0;
      this.matches = this.matches.slice(this.matchHead);
      this.matchHead = 0;
    }
  }

  passes(text) {
    return this.filter === '' || text.toLowerCase().includes(this.filter);
  }

  setFilter(text) {
    this.filter = text.toLowerCase();
    this.matches = [];
    this.matchHead = 0;
    for (let i = this.head; i < this.lines.length; i++) {
      if (this.passes(this.lines[i].text)) this.matches.push(this.lines[i].seq);
    }
  }

  // Number of lines that pass the filter.
  get visibleCount() {
    return this.matches.length - this.matchHead;
  }

  // The i-th line that passes the filter (0 = oldest).
  visibleAt(i) {
    const seq = this.matches[this.matchHead + i];
    return this.lines[this.head + (seq - this.first)];
  }

  visibleLines() {
    const out = [];
    for (let i = 0; i < this.visibleCount; i++) out.push(this.visibleAt(i));
    return out;
  }
}

// Which rows of a list of rowCount rows of rowHeight pixels to draw in a viewport of
// viewportHeight pixels scrolled to scrollTop, with overscan spare rows either side.
export function visibleRange(scrollTop, viewportHeight, rowHeight, rowCount, overscan = 10) {
  const start = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const end = Math.min(rowCount, Math.ceil((scrollTop + viewportHeight) / rowHeight) + overscan);
  return { start, end: Math.max(start, end) };
}

// Whether a list scrolled to scrollTop is at its end (within a row), so new lines should
// keep it there.
export function isAtBottom(scrollTop, viewportHeight, contentHeight, rowHeight) {
  return scrollTop + viewportHeight >= contentHeight - rowHeight;
}
