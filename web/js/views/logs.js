// The unit's live log: timestamps, pause, text filter, clear, copy and save, with a list that
// draws only the rows in view and follows new lines unless the user has scrolled up.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html, Button } from './common.js';
import { language, t } from '../i18n.js';
import { formatLogTime } from '../format.js';
import { isAtBottom, visibleRange } from '../logbuffer.js';
import {
  clearLogs, copyLogs, logFilter, logPaused, logVersion, logs, setLogFilter,
} from '../state.js';

export const ROW_HEIGHT = 20;

// A line's time as shown, formatted once per line and language rather than on every frame.
function lineTime(l) {
  if (l.timeLang !== language.value) {
    l.time = formatLogTime(l.timestamp);
    l.timeLang = language.value;
  }
  return l.time;
}

// Saves text as a file through the page's own download: a Blob link with a file name.
function saveText(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function fileStamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

export function Logs() {
  logVersion.value; // re-render once per frame in which lines arrived
  const paused = logPaused.value;
  const list = useRef(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const [follow, setFollow] = useState(true);
  const [frozen, setFrozen] = useState(null);

  // While paused the view keeps the lines it showed; new lines still arrive in the buffer.
  const lines = paused && frozen ? frozen : null;
  const count = lines ? lines.length : logs.visibleCount;
  const lineAt = (i) => (lines ? lines[i] : logs.visibleAt(i));
  // While following, the view sits at the end without waiting for a scroll event, so new
  // lines cost one render per frame.
  const following = follow && !paused;
  const bottom = Math.max(0, count * ROW_HEIGHT - height);
  const { start, end } = visibleRange(following ? bottom : scrollTop, height, ROW_HEIGHT, count);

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
  const togglePause = () => {
    if (!paused) setFrozen(logs.visibleLines());
    else setFrozen(null);
    logPaused.value = !paused;
  };
  const shownText = () =>
    (lines ?? logs.visibleLines()).map((l) => `${formatLogTime(l.timestamp)}  ${l.text}`).join('\n');
  // A download of the lines: the browser saves it, the desktop window asks where.
  const save = () => saveText(shownText() + '\n', `qiro-log-${fileStamp()}.txt`);
  const rows = [];
  for (let i = start; i < end; i++) {
    const l = lineAt(i);
    rows.push(html`<div class="log-row" key=${l.seq} style=${{ top: `${i * ROW_HEIGHT}px` }}>
      <span class="log-time">${lineTime(l)}</span><span class="log-text">${l.text}</span>
    </div>`);
  }
  const newer = paused && frozen ? Math.max(0, logs.visibleCount - frozen.length) : 0;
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
      ${paused ? html`<span class="badge warn">${t('logs.paused_new', { count: newer })}</span>` : null}
      ${!follow && !paused ? html`<button type="button" class="linkish" onClick=${() => setFollow(true)}>${t('logs.jump_latest')}</button>` : null}
    </div>
    <div class="log-list" ref=${list} onScroll=${onScroll} tabindex="0" role="log" aria-label=${t('logs.title')}>
      <div class="log-spacer" style=${{ height: `${count * ROW_HEIGHT}px` }}>${rows}</div>
      ${count === 0 ? html`<p class="empty pad">${t('logs.empty')}</p>` : null}
    </div>
  </div>`;
}
