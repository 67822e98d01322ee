// What a screen reader hears, each thing once: every new result (the text of its toast, a
// failure urgently) and each change of the connection. The list only ever gains an entry for
// something that happened, so a redraw, a language switch or an expiring toast that uncovers
// an older one announces nothing. The last few stay, so two news in one moment are both read.
import { effect, signal } from '@preact/signals';
import { t } from '../i18n.js';

export const ANNOUNCED_KEPT = 3;

export function createAnnouncements({ toasts, connection, status, unitReboot }) {
  const announcements = signal([]);
  let announcedCount = 0;
  function announce(text, urgent = false) {
    announcements.value = [...announcements.value, { n: ++announcedCount, text: String(text), urgent }].slice(-2 * ANNOUNCED_KEPT);
  }
  let lastToast = 0;
  effect(() => {
    const x = toasts.value.at(-1);
    if (!x || x.id <= lastToast) return;
    lastToast = x.id;
    announce(x.text, !x.ok);
  });
  // A lost connection is told by its banner (an alert) and a restart or an update by theirs; a
  // disconnect the user asked for and a connection made are told here.
  let lastState = connection.peek().state;
  effect(() => {
    const c = connection.value;
    if (c.state === lastState) return;
    const was = lastState;
    lastState = c.state;
    if (c.state === 'connected') {
      announce(t('announce.connected', { name: status.peek()?.hostname || c.host, host: `${c.host}:${c.port}` }));
    } else if (c.state === 'connecting') {
      announce(t('app.connecting', { host: c.host }));
    } else if (c.state === 'idle' && was === 'connected' && !unitReboot.peek()) {
      announce(t('announce.disconnected'));
    }
  });
  return { announcements };
}
