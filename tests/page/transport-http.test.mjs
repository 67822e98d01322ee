// The page's HTTP transport without a browser: the access token taken from the address's
// fragment into session storage and sent as a header, calls as JSON-RPC over POST /rpc with
// their errors, and the event stream read from a fetch, running only the page functions.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  TOKEN_HEADER,
  createEventParser,
  createHttpTransport,
  dispatchPageCall,
  forgetAccessToken,
  isServedOverHttp,
  openEventStream,
  readAccessToken,
} from '../../web/js/transport-http.js';

function fakeStorage() {
  const items = new Map();
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  };
}

const TOKEN = '00112233445566778899aabbccddeeff';

test('the token moves from the fragment into session storage and out of the address', () => {
  const storage = fakeStorage();
  const replaced = [];
  const history = { state: null, replaceState: (state, title, url) => replaced.push(url) };
  const opened = { hash: `#token=${TOKEN}`, pathname: '/', search: '' };
  assert.equal(readAccessToken({ loc: opened, storage, history }), TOKEN);
  assert.deepEqual(replaced, ['/']);
  // A reload: the address has no fragment any more, the tab's storage still has the token.
  const reloaded = { hash: '', pathname: '/', search: '' };
  assert.equal(readAccessToken({ loc: reloaded, storage, history }), TOKEN);
  // A fragment that is not a token changes nothing; a tab with nothing stored has no token.
  assert.equal(readAccessToken({ loc: { ...reloaded, hash: '#token=<b>' }, storage, history }), TOKEN);
  assert.equal(replaced.length, 1);
  forgetAccessToken(storage);
  assert.equal(readAccessToken({ loc: reloaded, storage, history }), null);
  assert.equal(readAccessToken({ loc: reloaded, storage: null, history }), null);
});

function fakeFetch(reply) {
  const requests = [];
  const fetchImpl = async (url, init) => {
    requests.push({ url, init, body: JSON.parse(init.body) });
    return reply(requests.at(-1));
  };
  return { fetchImpl, requests };
}

const json = (value, status = 200) => ({
  ok: status < 300,
  status,
  json: async () => value,
  text: async () => JSON.stringify(value),
});

test('a call is one JSON-RPC request with positional arguments, resolving with its result', async () => {
  const { fetchImpl, requests } = fakeFetch(({ body }) =>
    json({ jsonrpc: '2.0', id: body.id, result: { success: true, port: body.params[1] } }),
  );
  const transport = createHttpTransport({ fetchImpl, token: TOKEN });
  assert.deepEqual(await transport.call('connect_bridge', ['10.0.0.2', 6601]), {
    success: true,
    port: 6601,
  });
  await transport.call('get_logs', []);
  assert.equal(requests[0].url, '/rpc');
  assert.equal(requests[0].init.method, 'POST');
  assert.equal(requests[0].init.headers[TOKEN_HEADER], TOKEN);
  assert.deepEqual(requests[0].body, {
    jsonrpc: '2.0',
    id: 1,
    method: 'connect_bridge',
    params: ['10.0.0.2', 6601],
  });
  assert.equal(requests[1].body.id, 2);
});

test('a call rejects with the reason: a JSON-RPC error, a refused request, no connection', async () => {
  const cases = [
    {
      reply: ({ body }) =>
        json({ jsonrpc: '2.0', id: body.id, error: { code: -32602, message: "Invalid params for set_role: 'role' must be an integer" } }),
      message: "Invalid params for set_role: 'role' must be an integer",
    },
    { reply: () => ({ ok: false, status: 403, text: async () => 'Forbidden\n' }), message: /403 Forbidden/ },
    {
      reply: () => {
        throw new TypeError('Failed to fetch');
      },
      message: /No connection to the application: Failed to fetch/,
    },
  ];
  for (const c of cases) {
    const transport = createHttpTransport(fakeFetch(c.reply));
    await assert.rejects(transport.call('set_role', ['x']), (e) => {
      assert.ok(e instanceof Error);
      if (typeof c.message === 'string') assert.equal(e.message, c.message);
      else assert.match(e.message, c.message);
      return true;
    });
  }
});

test('events run only the five page functions, with or without their argument', () => {
  const seen = [];
  const page = {
    startApp: (...a) => seen.push(['startApp', a]),
    onLogMessage: (...a) => seen.push(['onLogMessage', a]),
    alert: (...a) => seen.push(['alert', a]),
    eval: (...a) => seen.push(['eval', a]),
  };
  assert.equal(dispatchPageCall({ function: 'startApp' }, page), true);
  assert.equal(dispatchPageCall({ function: 'onLogMessage', argument: { text: '<b>x</b>', timestamp: 1 } }, page), true);
  assert.equal(dispatchPageCall({ function: 'scanDevices' }, page), false); // not defined by the page
  assert.equal(dispatchPageCall({ function: 'alert', argument: 1 }, page), false);
  assert.equal(dispatchPageCall({ function: 'eval', argument: 'alert(1)' }, page), false);
  assert.equal(dispatchPageCall({ function: 'constructor' }, page), false);
  assert.equal(dispatchPageCall(null, page), false);
  assert.deepEqual(seen, [
    ['startApp', []],
    ['onLogMessage', [{ text: '<b>x</b>', timestamp: 1 }]],
  ]);
});

test('the event parser copes with events, lines and characters split across chunks', () => {
  const seen = [];
  const feed = createEventParser((type, data) => seen.push([type, data]));
  const text = 'data: {"function":"onLogMessage","argument":{"text":"été"}}\n\n' +
    ': keep-alive\n\nevent: file_dialog\r\ndata: {"id":"dialog-1"}\r\n\r\ndata: a\ndata: b\n\n';
  const bytes = new TextEncoder().encode(text);
  // One byte at a time splits every line, every \r\n and both two-byte characters.
  for (const b of bytes) feed(new Uint8Array([b]));
  feed('data: unfinished');
  assert.deepEqual(seen, [
    ['message', '{"function":"onLogMessage","argument":{"text":"été"}}'],
    ['file_dialog', '{"id":"dialog-1"}'],
    ['message', 'a\nb'],
  ]);
});

// A fetch whose answer is a stream the test writes to, chunk by chunk.
function streamingFetch() {
  const opened = [];
  const fetchImpl = async (url, init) => {
    let push;
    let end;
    const chunks = [];
    let wake = null;
    const body = {
      getReader: () => ({
        read: async () => {
          while (!chunks.length) await new Promise((r) => (wake = r));
          return chunks.shift();
        },
      }),
    };
    push = (text) => {
      chunks.push({ done: false, value: new TextEncoder().encode(text) });
      wake?.();
    };
    end = () => {
      chunks.push({ done: true });
      wake?.();
    };
    const status = opened.refuseWith ?? 200;
    opened.push({ url, init, push, end });
    return { ok: status === 200, status, body };
  };
  return { fetchImpl, opened };
}

async function until(what, check) {
  const deadline = Date.now() + 10000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

test('the event stream sends the token, survives failing functions and bad data, and reopens', async () => {
  const calls = [];
  const page = {
    onOtaProgress: () => {
      throw new Error('broken handler');
    },
    onLogMessage: (arg) => calls.push(arg.text),
  };
  const errors = [];
  const original = console.error;
  console.error = (...a) => errors.push(a);
  const { fetchImpl, opened } = streamingFetch();
  const refused = [];
  const stream = openEventStream({
    target: page, fetchImpl, token: TOKEN, reconnectMs: 1, onRefused: (s) => refused.push(s),
  });
  try {
    await until('the stream', () => opened.length === 1);
    assert.equal(opened[0].url, '/events');
    assert.equal(opened[0].init.headers[TOKEN_HEADER], TOKEN);
    opened[0].push('data: {"function":"onOtaProgress","argument":{}}\n\ndata: not json\n\n');
    opened[0].push('data: {"function":"onLogMessage","argument":{"text":"next"}}\n\n');
    await until('the log line', () => calls.length === 1);
    assert.deepEqual(calls, ['next']);
    assert.equal(errors.length, 1);

    // The stream ends (the connection broke): it opens again and goes on.
    opened[0].end();
    await until('the stream opened again', () => opened.length === 2);
    opened[1].push('data: {"function":"onLogMessage","argument":{"text":"after"}}\n\n');
    await until('the line after', () => calls.length === 2);

    // Refused (a token of an earlier run): told, and not opened again.
    opened.refuseWith = 403;
    opened[1].end();
    await until('the refusal', () => refused.length === 1);
    assert.deepEqual(refused, [403]);
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(opened.length, 3);
  } finally {
    stream.close();
    console.error = original;
  }
});

test('only a page served over HTTP uses this transport', () => {
  assert.equal(isServedOverHttp({ protocol: 'http:' }), true);
  assert.equal(isServedOverHttp({ protocol: 'file:' }), false);
  assert.equal(isServedOverHttp(undefined), false);
});

// Just enough of a document for the file dialog's modal.
function fakeDocument() {
  const make = (tag) => {
    const el = {
      tagName: tag,
      children: [],
      listeners: {},
      attributes: {},
      append: (...c) => el.children.push(...c),
      setAttribute: (k, v) => (el.attributes[k] = v),
      addEventListener: (type, fn) => (el.listeners[type] = fn),
      showModal: () => (el.open = true),
      close: () => (el.open = false),
      remove: () => (el.removed = true),
      focus: () => {},
    };
    return el;
  };
  const doc = { created: [], body: make('body') };
  doc.createElement = (tag) => {
    const el = make(tag);
    doc.created.push(el);
    return el;
  };
  return doc;
}

test('the file dialog uploads the chosen file, or answers cancelled, too large or failed', async () => {
  const { answerFileDialog } = await import('../../web/js/transport-http.js');
  const request = { id: 'dialog-3', file_types: ['GBL Firmware (*.gbl;*.bin)'], accept: '.gbl,.bin', max_bytes: 10 };
  const cases = [
    { name: 'chosen', act: (input) => ((input.files = [{ name: 'fw 1.gbl', size: 4 }]), input.listeners.change()), urls: ['/upload?dialog=dialog-3&name=fw+1.gbl'] },
    { name: 'cancelled', act: (input, cancel) => cancel.listeners.click(), urls: ['/upload?dialog=dialog-3&cancel=1'] },
    { name: 'too large', act: (input) => ((input.files = [{ name: 'big.gbl', size: 11 }]), input.listeners.change()), urls: [/^\/upload\?dialog=dialog-3&error=/] },
    {
      name: 'upload refused',
      status: 500,
      act: (input) => ((input.files = [{ name: 'fw.gbl', size: 4 }]), input.listeners.change()),
      urls: ['/upload?dialog=dialog-3&name=fw.gbl', /^\/upload\?dialog=dialog-3&error=Upload\+failed/],
    },
  ];
  for (const c of cases) {
    const doc = fakeDocument();
    const urls = [];
    const fetchImpl = async (url, init) => {
      urls.push(url);
      assert.equal(init.headers[TOKEN_HEADER], TOKEN, c.name);
      return { ok: !c.status || urls.length > 1, status: c.status ?? 204, statusText: 'x' };
    };
    const done = answerFileDialog(request, { doc, fetchImpl, token: TOKEN });
    const input = doc.created.find((e) => e.tagName === 'input');
    const cancel = doc.created.find((e) => e.tagName === 'button');
    assert.equal(input.accept, '.gbl,.bin', c.name);
    c.act(input, cancel);
    await done;
    assert.equal(urls.length, c.urls.length, c.name);
    c.urls.forEach((u, i) => (typeof u === 'string' ? assert.equal(urls[i], u, c.name) : assert.match(urls[i], u, c.name)));
    assert.ok(doc.created[0].removed, c.name);
  }
});
