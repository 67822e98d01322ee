// A page for the browser window's end-to-end tests: the five page functions record what the
// application sends them, and `call` reaches the operations through the HTTP transport.
import { createHttpTransport, openEventStream, readAccessToken } from './transport-http.js';

const token = readAccessToken();
const transport = createHttpTransport({ token });
const record = { startApp: 0, scanDevices: 0, units: null, logs: [], ota: [], restart: [] };
window.record = record;
window.call = (method, ...args) => transport.call(method, args);

window.startApp = () => {
  record.startApp += 1;
  document.getElementById('status').textContent = 'started';
};
window.scanDevices = async () => {
  record.scanDevices += 1;
  record.units = await window.call('discover_devices', 2.0);
};
window.onLogMessage = (message) => record.logs.push(message);
window.onOtaProgress = (state) => record.ota.push(state);
window.onRestartComplete = (state) => record.restart.push(state);

openEventStream({ token });
