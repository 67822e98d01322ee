// The page's HTTP transport without a browser: calls as JSON-RPC over POST /rpc with their
// errors, and page-function events limited to the five page functions.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createHttpTransport,
  dispatchPageCall,
  isServedOverHttp,
  openEventStream,
} from '../../web/js/transport-http.js';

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
  const transport = createHttpTransport({ fetchImpl });
  assert.deepEqual(await transport.call('connect_bridge', ['10.0.0.2', 6601]), {
    success: true,
    port: 6601,
  });
  await transport.call('get_logs', []);
  assert.equal(requests[0].url, '/rpc');
  assert.equal(requests[0].init.method, 'POST');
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

test('the event stream survives a failing page function and bad event data', () => {
  class FakeEventSource {
    constructor(url) {
      this.url = url;
      this.listeners = {};
      FakeEventSource.last = this;
    }
    addEventListener(type, fn) {
      this.listeners[type] = fn;
    }
  }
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
  try {
    openEventStream({ target: page, EventSourceImpl: FakeEventSource });
    const message = FakeEventSource.last.listeners.message;
    message({ data: JSON.stringify({ function: 'onOtaProgress', argument: {} }) });
    message({ data: 'not json' });
    message({ data: JSON.stringify({ function: 'onLogMessage', argument: { text: 'next' } }) });
  } finally {
    console.error = original;
  }
  assert.equal(FakeEventSource.last.url, '/events');
  assert.deepEqual(calls, ['next']);
  assert.equal(errors.length, 1);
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
    const fetchImpl = async (url) => {
      urls.push(url);
      return { ok: !c.status || urls.length > 1, status: c.status ?? 204, statusText: 'x' };
    };
    const done = answerFileDialog(request, { doc, fetchImpl });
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
