// The page's copy of the unit's log: a bounded ring of lines (text and arrival time), a text
// filter kept up to date as lines arrive, and the arithmetic of the virtualised list, which
// draws only the rows in view so that a flood of lines costs one small render per frame.
//
// A line costs its text and one number: the texts sit in one array and the times in a typed
// array, both of the capacity, written in place as the ring turns, so a flood allocates
// nothing but the strings it brings and never copies the buffer.

export const LOG_CAPACITY = 20000;
// A row of the list shows at most this many characters of its line; the whole line is one
// click away.
export const LOG_ROW_CHARS = 240;

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export class LogBuffer {
  constructor(capacity = LOG_CAPACITY) {
    this.capacity = capacity;
    // Lines ever pushed, across clears: "new lines since" counts from it.
    this.arrived = 0;
    this.clear();
  }

  clear() {
    // Lines are numbered by seq; the buffer holds seq first..next-1, line seq in slot
    // seq % capacity.
    this.texts = new Array(this.capacity);
    this.times = new Float64Array(this.capacity);
    this.first = 0;
    this.next = 0;
    this.filter = '';
    this.matcher = null;
    // The seqs of the held lines that pass the filter, oldest first, as a ring of its own:
    // match k (matchStart <= k < matchEnd) in slot k % capacity.
    this.matches = new Float64Array(this.capacity);
    this.matchStart = 0;
    this.matchEnd = 0;
  }

  get size() {
    return this.next - this.first;
  }

  push(text, timestamp) {
    if (this.next - this.first === this.capacity) this.dropOldest();
    const slot = this.next % this.capacity;
    this.texts[slot] = text;
    this.times[slot] = timestamp;
    if (this.passes(text)) this.matches[this.matchEnd++ % this.capacity] = this.next;
    this.next++;
    this.arrived++;
  }

  dropOldest() {
    if (this.matchEnd > this.matchStart && this.matches[this.matchStart % this.capacity] === this.first) {
      this.matchStart++;
    }
    this.texts[this.first % this.capacity] = undefined;
    this.first++;
  }

  passes(text) {
    return this.matcher === null || this.matcher.test(text);
  }

  setFilter(text) {
    this.filter = String(text).toLowerCase();
    this.matcher = this.filter === '' ? null : new RegExp(escapeRegExp(this.filter), 'iu');
    this.matchStart = 0;
    this.matchEnd = 0;
    for (let seq = this.first; seq < this.next; seq++) {
      if (this.passes(this.texts[seq % this.capacity])) this.matches[this.matchEnd++ % this.capacity] = seq;
    }
  }

  // Number of lines that pass the filter.
  get visibleCount() {
    return this.matchEnd - this.matchStart;
  }

  // The i-th line that passes the filter (0 = oldest): {seq, text, timestamp}.
  visibleAt(i) {
    const seq = this.matches[(this.matchStart + i) % this.capacity];
    const slot = seq % this.capacity;
    return { seq, text: this.texts[slot], timestamp: this.times[slot] };
  }

  visibleLines() {
    const out = new Array(this.visibleCount);
    for (let i = 0; i < out.length; i++) out[i] = this.visibleAt(i);
    return out;
  }

  // The lines that pass the filter now, kept as they are while the buffer moves on (what a
  // paused view shows): {length, at(i)} like the buffer's own visibleCount and visibleAt.
  snapshot() {
    const n = this.visibleCount;
    const seqs = new Float64Array(n);
    const texts = new Array(n);
    const times = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const seq = this.matches[(this.matchStart + i) % this.capacity];
      seqs[i] = seq;
      texts[i] = this.texts[seq % this.capacity];
      times[i] = this.times[seq % this.capacity];
    }
    return {
      length: n,
      arrived: this.arrived,
      at: (i) => ({ seq: seqs[i], text: texts[i], timestamp: times[i] }),
    };
  }
}

// The part of a line that a row shows: {text, cut}, cut when the line is longer than that.
export function rowText(text, max = LOG_ROW_CHARS) {
  if (text.length <= max) return { text, cut: false };
  // Never split a surrogate pair.
  let end = max;
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end--;
  return { text: text.slice(0, end), cut: true };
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
