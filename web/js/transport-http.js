// The HTTP transport, used when the page is served by `qiro-config --browser` to the user's
// own browser: calls go as JSON-RPC 2.0 over POST /rpc; the application's notifications
// arrive on the event stream /events, each naming one of the page functions and its
// argument; the application's file dialog arrives there too and is answered by uploading the
// chosen file. The page never evaluates text it is sent.
//
// Every call, stream and upload carries the run's access token in a header. The token comes
// in the opened address's fragment (which no server ever receives) and is kept in the tab's
// session storage, which is per origin, port included: a reload finds it there, another local
// server never sees it (a cookie would reach every port of the host).

// The only global functions the application may call.
export const PAGE_FUNCTIONS = Object.freeze([
  'startApp',
  'scanDevices',
  'onLogMessage',
  'onRestartComplete',
  'onOtaProgress',
  'onDiscoveryFlood',
  'onEventsMissed',
  'onBatchProgress',
]);

// Whether the page came over HTTP (the browser window) rather than from a file (the desktop
// window).
export function isServedOverHttp(loc = globalThis.location) {
  return !!loc && (loc.protocol === 'http:' || loc.protocol === 'https:');
}

export const TOKEN_HEADER = 'X-Qiro-Token';
const TOKEN_KEY = 'qiro-token';

// The session storage, or nothing where the browser refuses it.
function sessionStore() {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

// The access token of this tab: taken from the address's fragment (#token=...) into session
// storage, the fragment then removed from the address bar and the history; else the one kept
// from an earlier load of this tab. Nothing when the tab has none.
export function readAccessToken({
  loc = globalThis.location,
  storage = sessionStore(),
  history = globalThis.history,
} = {}) {
  const fragment = new URLSearchParams((loc?.hash ?? '').replace(/^#/, ''));
  const given = fragment.get('token');
  if (given && /^[0-9a-f]+$/.test(given)) {
    storage?.setItem(TOKEN_KEY, given);
    history?.replaceState?.(history.state, '', `${loc.pathname}${loc.search}`);
    return given;
  }
  return storage?.getItem(TOKEN_KEY) || null;
}

// Forgets the tab's token (the application refused it: it belongs to an earlier run).
export function forgetAccessToken(storage = sessionStore()) {
  storage?.removeItem(TOKEN_KEY);
}

const withToken = (token, headers = {}) => (token ? { ...headers, [TOKEN_HEADER]: token } : headers);

// A transport for transport.js: { name, call(method, args) -> Promise }. A call resolves
// with the operation's JSON value and rejects with an Error whose message is the reason.
export function createHttpTransport({ fetchImpl = globalThis.fetch, token = null } = {}) {
  let nextId = 1;
  return {
    name: 'http',
    async call(method, args = []) {
      const id = nextId++;
      let response;
      try {
        response = await fetchImpl('/rpc', {
          method: 'POST',
          headers: withToken(token, { 'Content-Type': 'application/json' }),
          body: JSON.stringify({ jsonrpc: '2.0', id, method, params: args }),
          credentials: 'same-origin',
          cache: 'no-store',
        });
      } catch (e) {
        throw new Error(`No connection to the application: ${e.message}`);
      }
      if (!response.ok) {
        const text = (await response.text()).trim();
        throw new Error(`The application refused '${method}': ${response.status} ${text}`);
      }
      const answer = await response.json();
      if (answer.error) throw new Error(answer.error.message);
      return answer.result;
    },
  };
}

// Runs one page-function event { function, argument } on `target` (the window): only the
// page functions, only when the page defines them, with the argument when there is one.
// Returns whether a function ran.
export function dispatchPageCall(event, target = globalThis) {
  if (!event || typeof event !== 'object') return false;
  const name = event.function;
  if (!PAGE_FUNCTIONS.includes(name)) return false;
  const fn = target[name];
  if (typeof fn !== 'function') return false;
  if (Object.prototype.hasOwnProperty.call(event, 'argument')) {
    fn.call(target, event.argument);
  } else {
    fn.call(target);
  }
  return true;
}

// Texts of the file dialog; the page may replace them with its translations.
const dialogText = {
  title: 'Choose a file',
  cancel: 'Cancel',
  tooLarge: 'The file is larger than the largest image a unit accepts',
  uploadFailed: 'Upload failed: {reason}',
};

export function setFileDialogText(texts) {
  Object.assign(dialogText, texts);
}

// The query of an answer to file dialog `id`.
function answerUrl(id, fields) {
  const query = new URLSearchParams({ dialog: id, ...fields });
  return `/upload?${query}`;
}

// Answers the application's file dialog request { id, file_types, accept, max_bytes }: shows
// a modal with a file input, uploads the chosen file, or answers cancelled. Resolves when the
// answer has been sent.
export function answerFileDialog(
  request,
  { doc = globalThis.document, fetchImpl = globalThis.fetch, token = null } = {},
) {
  return new Promise((resolve) => {
    const dialog = doc.createElement('dialog');
    dialog.className = 'qiro-file-dialog';
    dialog.setAttribute('aria-label', dialogText.title);
    const title = doc.createElement('p');
    title.textContent = [dialogText.title, ...(request.file_types || [])].join(' · ');
    const input = doc.createElement('input');
    input.type = 'file';
    if (request.accept) input.accept = request.accept;
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.textContent = dialogText.cancel;
    dialog.append(title, input, cancel);
    doc.body.append(dialog);

    const post = (url, body) =>
      fetchImpl(url, {
        method: 'POST',
        headers: withToken(token, { 'Content-Type': 'application/octet-stream' }),
        body: body ?? '',
        credentials: 'same-origin',
      });
    let answered = false;
    const answer = async (url, body) => {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      // An upload that did not arrive is answered as a failure, so that the call waiting
      // for the dialog ends.
      let failure = null;
      try {
        const response = await post(url, body);
        if (!response.ok && body !== undefined) failure = `${response.status} ${response.statusText}`;
      } catch (e) {
        failure = e.message;
      }
      if (failure && body !== undefined) {
        await post(answerUrl(request.id, { error: dialogText.uploadFailed.replace('{reason}', failure) })).catch((e) =>
          console.error('Answering the file dialog failed', e),
        );
      }
      resolve();
    };
    const cancelled = () => answer(answerUrl(request.id, { cancel: '1' }));

    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      if (!file) return cancelled();
      if (typeof request.max_bytes === 'number' && file.size > request.max_bytes) {
        return answer(answerUrl(request.id, { error: dialogText.tooLarge }));
      }
      return answer(answerUrl(request.id, { name: file.name }), file);
    });
    // The Cancel button and Escape cancel; a dismissed picker leaves the modal open, where
    // the user can choose again or cancel. (The modal does not open the picker by itself: a
    // browser allows that only while the click that asked for the dialog still counts.)
    cancel.addEventListener('click', cancelled);
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      cancelled();
    });

    dialog.showModal();
    input.focus();
  });
}

// Reads a Server-Sent Events body: calls onEvent(type, data) for each complete event, with
// type "message" when the event names none. Chunks may split lines and characters anywhere.
export function createEventParser(onEvent) {
  const decoder = new TextDecoder();
  let buffer = '';
  let type = '';
  let data = [];
  const line = (text) => {
    if (text === '') {
      if (data.length) onEvent(type || 'message', data.join('\n'));
      type = '';
      data = [];
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') type = value;
    else if (field === 'data') data.push(value);
  };
  return (chunk) => {
    buffer += typeof chunk === 'string' ? chunk : decoder.decode(chunk, { stream: true });
    let end;
    while ((end = buffer.search(/\r\n|\r|\n/)) >= 0) {
      // A lone \r at the end may be the first half of \r\n: wait for the next chunk.
      if (buffer[end] === '\r' && end === buffer.length - 1) break;
      const text = buffer.slice(0, end);
      buffer = buffer.slice(end + (buffer.startsWith('\r\n', end) ? 2 : 1));
      line(text);
    }
  };
}

// How long a broken event stream waits before it opens again; the application counts a
// page gone only after several seconds without one.
const RECONNECT_MS = 1000;

// Opens the event stream (a fetch, which unlike EventSource can send the token header):
// page-function events run on `target`, file dialog requests are answered. A stream that
// breaks opens again; one the application refuses is not, and onRefused(status) is told.
// Returns { close() }.
export function openEventStream({
  target = globalThis,
  doc = globalThis.document,
  fetchImpl = globalThis.fetch,
  token = null,
  onRefused = () => {},
  reconnectMs = RECONNECT_MS,
} = {}) {
  const abort = new AbortController();
  let closed = false;
  const onEvent = (type, data) => {
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    if (type === 'file_dialog') {
      answerFileDialog(event, { doc, fetchImpl, token });
      return;
    }
    if (type !== 'message') return;
    try {
      dispatchPageCall(event, target);
    } catch (err) {
      // A failing page function must not stop the events that follow.
      console.error(`${event.function} failed`, err);
    }
  };
  const run = async () => {
    while (!closed) {
      try {
        const response = await fetchImpl('/events', {
          headers: withToken(token, { Accept: 'text/event-stream' }),
          credentials: 'same-origin',
          cache: 'no-store',
          signal: abort.signal,
        });
        if (!response.ok) {
          closed = true;
          onRefused(response.status);
          return;
        }
        const feed = createEventParser(onEvent);
        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          feed(value);
        }
      } catch (e) {
        if (closed) return;
        console.error('The event stream broke', e);
      }
      if (!closed) await new Promise((resolve) => setTimeout(resolve, reconnectMs));
    }
  };
  run();
  return {
    close() {
      closed = true;
      abort.abort();
    },
  };
}

// Sets the HTTP transport up with the tab's token: returns the transport for transport.js
// and opens the stream. onNoAccess() is told when the tab has no token or the application
// refuses it; the page then says where the address is.
export function startHttpTransport({ onNoAccess = () => {} } = {}) {
  const token = readAccessToken();
  const transport = createHttpTransport({ token });
  if (!token) {
    onNoAccess();
    return transport;
  }
  openEventStream({
    token,
    onRefused: (status) => {
      if (status !== 403) return;
      forgetAccessToken();
      onNoAccess();
    },
  });
  return transport;
}
