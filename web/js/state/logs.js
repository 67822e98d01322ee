// The log of every unit since start: pushed lines kept in a buffer that the view reads a
// frame at a time, the filter, pause, clear, copy and save, and the history taken again when
// the event stream missed lines.
import { batch, signal } from '@preact/signals';
import { message, t } from '../i18n.js';
import { LogBuffer } from '../logbuffer.js';
import { saveTextFile } from '../save-file.js';

// A pushed log line goes into the buffer at once; the view learns of new lines at the next
// frame. During a flood (the last update showed many lines) the view is updated twice a
// second instead: repainting a screenful of new text is the costly part, a reader cannot
// follow thousands of lines a second anyway, and the rest of the page stays smooth.
export const LOG_FLOOD_LINES = 20;
export const LOG_FLOOD_INTERVAL_MS = 500;
const raf = globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16));

export function createLogs(app, ctx) {
  const logs = new LogBuffer();
  const logVersion = signal(0); // bumped once per frame when lines arrived
  const logPaused = signal(false);
  const logFilter = signal('');

  let logUpdatePending = false;
  let linesSinceUpdate = 0;
  let linesInLastUpdate = 0;
  let lastLogUpdate = 0;

  function showNewLines() {
    logUpdatePending = false;
    linesInLastUpdate = linesSinceUpdate;
    linesSinceUpdate = 0;
    lastLogUpdate = Date.now();
    logVersion.value++;
  }

  function onLogMessage(msg) {
    logs.push(String(msg?.text ?? ''), Number(msg?.timestamp) || Date.now() / 1000);
    linesSinceUpdate++;
    if (logUpdatePending) return;
    logUpdatePending = true;
    const flooding = linesInLastUpdate >= LOG_FLOOD_LINES;
    const wait = flooding ? lastLogUpdate + LOG_FLOOD_INTERVAL_MS - Date.now() : 0;
    if (wait > 0) setTimeout(() => raf(showNewLines), wait);
    else raf(showNewLines);
  }

  function takeLogHistory(lines) {
    logs.clear();
    const now = Date.now() / 1000;
    for (const line of lines) logs.push(line, now);
    logs.setFilter(logFilter.value);
    logVersion.value++;
  }

  // The application's event stream dropped lines this page did not read in time: the log
  // history has them, so the view takes it again.
  async function onEventsMissed(missed) {
    if (!(Number(missed?.log_lines) > 0)) return;
    const history = await ctx.call('get_logs').catch(() => null);
    if (history?.success) batch(() => takeLogHistory(history.logs));
  }

  function setLogFilter(text) {
    logFilter.value = text;
    logs.setFilter(text);
    logVersion.value++;
  }

  async function clearLogs() {
    await ctx.call('clear_logs').catch(() => {});
    logs.clear();
    logs.setFilter(logFilter.value);
    logVersion.value++;
  }

  function visibleLogText(format) {
    return logs.visibleLines().map((l) => `${format(l.timestamp)}  ${l.text}`).join('\n');
  }

  // The browser window's page is a secure context of the user's own browser, whose clipboard
  // is the one the user means (the application may run on another machine); the desktop
  // window's clipboard is the application's.
  function copyText(text) {
    const clipboard = globalThis.navigator?.clipboard;
    if (ctx.transport.name === 'http' && typeof clipboard?.writeText === 'function') {
      return new Promise((resolve) => resolve(clipboard.writeText(text))).then(() => ({ success: true }));
    }
    return ctx.call('copy_to_clipboard', text);
  }

  async function copyLogs(text) {
    const r = await copyText(text).catch((e) => ({ success: false, error: e.message }));
    if (r.success) app.toast(message('logs.copied', { count: text === '' ? 0 : text.split('\n').length }));
    else app.toast(r.error, false);
  }

  async function saveLogs(text, name) {
    const r = await saveTextFile(name, [t('files.text_files')], text, {
      transport: ctx.transport,
      title: t('files.save_dialog_title'),
    });
    if (r.success && !r.download) app.toast(message('files.saved', { name: r.file_name }));
    else if (!r.success && !r.cancelled) app.toast(r.error, false);
  }

  // A marker line in the log at each loss and return of the connection.
  function logMarker(text) {
    onLogMessage({ text: `—— ${text} ——`, timestamp: Date.now() / 1000 });
  }

  return {
    logs, logVersion, logPaused, logFilter, onLogMessage, takeLogHistory, onEventsMissed, setLogFilter, clearLogs,
    visibleLogText, copyLogs, saveLogs, logMarker,
  };
}
