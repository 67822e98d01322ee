// How the page's calls reach the application. Views and state call operations by name with
// positional arguments and get promises; only this module knows how a call travels.
//
// Transports, in the order they are picked:
//   1. the desktop window's script bridge, `window.qiroBridge` (one method per operation);
//   2. a transport registered with registerTransport(): the browser window's HTTP transport
//      (a module of its own, web/js/transport-http.js, which main.js registers when the page
//      is served over HTTP), or the stand-in that tests and previews install;
//   3. none: every call is rejected with an error that says so.
// A transport is an object { name, call(method, args) -> Promise }.

let registered = null;

export function registerTransport(transport) {
  registered = transport;
}

function scriptBridge() {
  const bridge = globalThis.qiroBridge;
  if (!bridge) return null;
  return {
    name: bridge.transport || 'webview',
    call(method, args) {
      const fn = bridge[method];
      if (typeof fn !== 'function') {
        return Promise.reject(new Error(`Unknown operation '${method}'`));
      }
      return fn.apply(bridge, args);
    },
  };
}

export function currentTransport() {
  return scriptBridge() || registered;
}

export function transportName() {
  const t = currentTransport();
  return t ? t.name : 'none';
}

// Calls the operation on the given transport; resolves with its JSON value. A rejection
// carries an Error whose message is the reason the call could not be made (not an
// operation's failure result, which resolves like any other value).
export function callOn(t, method, ...args) {
  if (!t) {
    return Promise.reject(
      new Error(`No connection to the application: cannot call '${method}'`),
    );
  }
  try {
    return Promise.resolve(t.call(method, args)).catch((e) => {
      throw e instanceof Error ? e : new Error(String(e));
    });
  } catch (e) {
    return Promise.reject(e instanceof Error ? e : new Error(String(e)));
  }
}

// Calls the operation on the transport picked now.
export function call(method, ...args) {
  return callOn(currentTransport(), method, ...args);
}

// The transport picked at each call, as one transport object.
export const pageTransport = {
  get name() {
    return transportName();
  },
  call(method, args) {
    return call(method, ...args);
  },
};
