// The unit's live log: timestamps, pause, text filter, clear, copy and save, with a list that
// draws only the rows in view and follows new lines unless the user has scrolled up. A row
// shows the start of a long line; a click on a row shows the whole line below the list.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html, Button } from './common.js';
import { t } from '../i18n.js';
import { fileStamp, formatLogTime } from '../format.js';
import { isAtBottom, rowText, visibleRange } from '../logbuffer.js';
import { useApp } from './context.js';

export const ROW_HEIGHT = 20;

const raf = globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16));
const cancelRaf = globalThis.cancelAnimationFrame ?? clearTimeout;
// Every printable ASCII character, drawn once in the rows' font as the view opens.
const WARM_TEXT = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)).join('');

// The keys the list moves by, also where the engine names a key only by its code.
const KEY_BY_CODE = { 33: 'PageUp', 34: 'PageDown', 35: 'End', 36: 'Home', 38: 'ArrowUp', 40: 'ArrowDown' };
const MOVES = new Set(Object.values(KEY_BY_CODE));

export function Logs() {
  const { clearLogs, copyLogs, logFilter, logPaused, logVersion, logs, saveLogs, setLogFilter } = useApp();
  logVersion.value; // re-render once per frame in which lines arrived
  const paused = logPaused.value;
  const list = useRef(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const [follow, setFollow] = useState(true);
  const [frozen, setFrozen] = useState(null);
  const [opened, setOpened] = useState(null); // the line shown whole, {seq, text, timestamp}

  // While paused the view keeps the lines it showed; new lines still arrive in the buffer.
  const lines = paused && frozen ? frozen : null;
  const count = lines ? lines.length : logs.visibleCount;
  const lineAt = (i) => (lines ? lines.at(i) : logs.visibleAt(i));
  // While following, the view sits at the end without waiting for a scroll event, so new
  // lines cost one render per frame.
  const following = follow && !paused;
  const bottom = Math.max(0, count * ROW_HEIGHT - height);
  const { start, end } = visibleRange(following ? bottom : scrollTop, height, ROW_HEIGHT, count);

  // The window's first scroll of a list, and its first text in the rows' font, each cost a
  // long frame: the list scrolls once, by a pixel, and draws the printable ASCII characters
  // in the rows' font, unseen, as it opens, so that the first lines of a flood do not pay for
  // that. A block a pixel taller than the list holds that text for two frames.
  const [warming, setWarming] = useState(true);
  useLayoutEffect(() => {
    const el = list.current;
    if (el.scrollTop === 0) el.scrollTop = 1;
    let second = 0;
    const first = raf(() => { second = raf(() => setWarming(false)); });
    return () => { cancelRaf(first); cancelRaf(second); };
  }, []);

  useEffect(() => {
    const el = list.current;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useLayoutEffect(() => {
    const el = list.current;
    if (following && el && el.scrollTop !== bottom) el.scrollTop = bottom;
  });

  const onScroll = (e) => {
    const el = e.currentTarget;
    const atBottom = isAtBottom(el.scrollTop, el.clientHeight, el.scrollHeight, ROW_HEIGHT);
    // Scrolling that the view did itself to stay at the end changes nothing.
    if (following && atBottom) return;
    setScrollTop(el.scrollTop);
    setFollow(atBottom);
  };
  // The list moves by keys itself rather than through the engine's default scrolling, which
  // differs between engines (the desktop window reports some keys as "Unidentified", with only
  // their key code) and lands a frame late, when the next line of a flood may already have
  // pulled a following view back to the end. A key that moves up stops following at once; End
  // goes to the newest line and follows again.
  const onKey = (e) => {
    const key = KEY_BY_CODE[e.keyCode] ?? e.key;
    if (!MOVES.has(key)) return;
    e.preventDefault();
    const el = e.currentTarget;
    const max = Math.max(0, el.scrollHeight - el.clientHeight);
    const page = Math.max(ROW_HEIGHT, el.clientHeight - ROW_HEIGHT);
    const top = Math.min(max, Math.max(0, {
      PageUp: el.scrollTop - page, PageDown: el.scrollTop + page, Home: 0, End: max,
      ArrowUp: el.scrollTop - ROW_HEIGHT, ArrowDown: el.scrollTop + ROW_HEIGHT,
    }[key]));
    el.scrollTop = top;
    if (paused) return;
    if (key === 'End') {
      setFollow(true);
    } else if (!isAtBottom(top, el.clientHeight, el.scrollHeight, ROW_HEIGHT)) {
      setScrollTop(top);
      setFollow(false);
    }
  };
  const togglePause = () => {
    if (!paused) {
      setFrozen(logs.snapshot());
      // A following view drew the end without keeping the position; the paused view draws
      // from where the list stands.
      if (following) setScrollTop(bottom);
    } else {
      setFrozen(null);
    }
    logPaused.value = !paused;
  };
  const shownText = () => {
    const n = count;
    const out = new Array(n);
    for (let i = 0; i < n; i++) {
      const l = lineAt(i);
      out[i] = `${formatLogTime(l.timestamp)}  ${l.text}`;
    }
    return out.join('\n');
  };
  // The desktop window asks where; the browser saves a download.
  const save = () => saveLogs(shownText() + '\n', `qiro-log-${fileStamp()}.txt`);
  const openRow = (e) => {
    // A click that ends a text selection keeps the selection rather than opening the line.
    if (String(globalThis.getSelection?.() ?? '') !== '') return;
    const row = e.target.closest?.('.log-row');
    if (!row) return;
    const i = Number(row.dataset.i);
    if (i >= 0 && i < count) setOpened(lineAt(i));
  };
  // The rows in view, in one block moved to its place: a frame rewrites the texts of the
  // same few row nodes and one transform, whatever the buffer holds. (Rows keep plain
  // styles: per-row containment, flex and clipping made the window's first paint of the
  // list several times slower.)
  const rows = [];
  for (let i = start; i < end; i++) {
    const l = lineAt(i);
    const shown = rowText(l.text);
    rows.push(html`<div class=${shown.cut ? 'log-row cut' : 'log-row'} data-i=${i}>
      <span class="log-time">${formatLogTime(l.timestamp)}</span><span class="log-text">${shown.text}</span>${shown.cut
        ? html`<button type="button" class="log-more" title=${t('logs.whole_line')} aria-label=${t('logs.whole_line')}>…</button>`
        : null}
    </div>`);
  }
  const newer = paused && frozen ? logs.arrived - frozen.arrived : 0;
  return html`<div class="logs-view">
    <div class="toolbar">
      <input id="log-filter" type="search" class="grow" placeholder=${t('logs.filter')} aria-label=${t('logs.filter')}
        value=${logFilter.value} onInput=${(e) => setLogFilter(e.currentTarget.value)} />
      <${Button} id="log-pause" kind=${paused ? 'suggested' : ''} onClick=${togglePause}>
        ${paused ? t('logs.resume') : t('logs.pause')}<//>
      <${Button} id="log-copy" onClick=${() => copyLogs(shownText())} disabled=${!count}>${t('logs.copy')}<//>
      <${Button} id="log-save" onClick=${save} disabled=${!count}>${t('logs.save')}<//>
      <${Button} id="log-clear" kind="destructive" onClick=${clearLogs}>${t('logs.clear')}<//>
    </div>
    <div class="log-status" aria-live="off">
      <span id="log-count">${t('logs.count', { count, total: logs.size })}</span>
      ${paused ? html`<span class="badge warn" id="log-paused-new">${t('logs.paused_new', { count: newer })}</span>` : null}
      ${!follow && !paused ? html`<button type="button" class="linkish" onClick=${() => setFollow(true)}>${t('logs.jump_latest')}</button>` : null}
    </div>
    <div class="log-frame">
      <div class="log-list" ref=${list} onScroll=${onScroll} onClick=${openRow} onKeyDown=${onKey} tabindex="0" role="log"
        aria-live="off" aria-label=${t('logs.title')}>
        <div class="log-spacer" style=${{ height: `${count * ROW_HEIGHT}px` }}>
          <div class="log-rows" style=${{ transform: `translateY(${start * ROW_HEIGHT}px)` }}>${rows}</div>
        </div>
        ${count === 0 ? html`<p class="empty pad">${t('logs.empty')}</p>` : null}
        ${warming ? html`<div class="log-warm" aria-hidden="true">${WARM_TEXT}</div>` : null}
      </div>
    </div>
    ${opened
      ? html`<section class="log-line" id="log-line" aria-label=${t('logs.whole_line')}>
          <header class="log-line-head">
            <span>${t('logs.whole_line')} · <span class="mono">${formatLogTime(opened.timestamp)}</span></span>
            <${Button} id="log-line-close" onClick=${() => setOpened(null)}>${t('logs.line_close')}<//>
          </header>
          <pre class="log-line-text" id="log-line-text">${opened.text}</pre>
        </section>`
      : null}
  </div>`;
}
