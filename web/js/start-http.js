// In the browser window (the page served over HTTP by `qiro-config --browser`) the start page
// reaches the operations through the HTTP transport, under the same method-per-operation
// shape as the desktop window's script bridge.
import { isServedOverHttp, startHttpTransport } from './transport-http.js';

if (!window.qiroBridge && isServedOverHttp()) {
  const transport = startHttpTransport();
  window.qiroHttpBridge = new Proxy(
    {},
    { get: (_, name) => (...args) => transport.call(String(name), args) },
  );
}
