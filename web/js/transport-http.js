// The HTTP transport, used when the page is served by `qiro-config --browser` to the user's
// own browser: calls go as JSON-RPC 2.0 over POST /rpc; the application's notifications
// arrive on the event stream /events, each naming one of the page functions and its
// argument; the application's file dialog arrives there too and is answered by uploading the
// chosen file. The page never evaluates text it is sent.

// The only global functions the application may call.
export const PAGE_FUNCTIONS = Object.freeze([
  'startApp',
  'scanDevices',
  'onLogMessage',
  'onRestartComplete',
  'onOtaProgress',
  'onDiscoveryFlood',
  'onEventsMissed',
]);

// Whether the page came over HTTP (the browser window) rather than from a file (the desktop
// window).
export function isServedOverHttp(loc = globalThis.location) {
  return !!loc && (loc.protocol === 'http:' || loc.protocol === 'https:');
}

// A transport for transport.js: { name, call(method, args) -> Promise }. A call resolves
// with the operation's JSON value and rejects with an Error whose message is the reason.
export function createHttpTransport({ fetchImpl = globalThis.fetch } = {}) {
  let nextId = 1;
  return {
    name: 'http',
    async call(method, args = []) {
      const id = nextId++;
      let response;
      try {
        response = await fetchImpl('/rpc', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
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
export function answerFileDialog(request, { doc = globalThis.document, fetchImpl = globalThis.fetch } = {}) {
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
        headers: { 'Content-Type': 'application/octet-stream' },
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

// Opens the event stream: page-function events run on `target`, file dialog requests are
// answered. Returns the EventSource.
export function openEventStream({
  target = globalThis,
  EventSourceImpl = globalThis.EventSource,
  doc = globalThis.document,
  fetchImpl = globalThis.fetch,
} = {}) {
  const source = new EventSourceImpl('/events');
  source.addEventListener('message', (e) => {
    let event;
    try {
      event = JSON.parse(e.data);
    } catch {
      return;
    }
    try {
      dispatchPageCall(event, target);
    } catch (err) {
      // A failing page function must not stop the events that follow.
      console.error(`${event.function} failed`, err);
    }
  });
  source.addEventListener('file_dialog', (e) => {
    answerFileDialog(JSON.parse(e.data), { doc, fetchImpl });
  });
  return source;
}

// Sets the HTTP transport up: returns the transport for transport.js and opens the stream.
export function startHttpTransport() {
  const transport = createHttpTransport();
  openEventStream();
  return transport;
}
