// The page's state, held in signals outside the components, and the actions that change it,
// made fresh by createAppState(transport) and passed to the views. Each area lives in a
// module of its own under state/; this one only composes them. Every result belongs to the
// connection it was asked on (the epoch replaced on each connect, disconnect and drop), and
// per-unit records to their unit (address and MAC): what arrives for an older one is dropped.
import { callOn } from './transport.js';
import { createNotices } from './state/notices.js';
import { createUnits, unitKey } from './state/units.js';
import { createConnection } from './state/connection.js';
import { createTelemetry } from './state/telemetry.js';
import { createLeave } from './state/leave.js';
import { createSettings } from './state/settings.js';
import { createReboot, sessionStore } from './state/reboot.js';
import { createFirmware } from './state/firmware.js';
import { createZigbee } from './state/zigbee.js';
import { createLogs } from './state/logs.js';
import { createStart } from './state/start.js';
import { createAnnouncements } from './state/announce.js';
import { createFleetState } from './fleet-state.js';
import { createBatchState } from './batch-state.js';
import { createBackup } from './backup.js';

export { SCAN_SECONDS, unitKey } from './state/units.js';
export { RETRY_TIMING, isConnectionError } from './state/connection.js';
export { HISTORY_SAMPLES, TELEMETRY_PERIOD_MS } from './state/telemetry.js';
export { REBOOT_TIMING } from './state/reboot.js';
export { firmwareReason } from './state/firmware.js';
export { LOG_FLOOD_INTERVAL_MS, LOG_FLOOD_LINES } from './state/logs.js';

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// The page's state and actions, on the given transport (an object { name, call(method, args) }).
// options:
//   timing        the reboot wait's timing (REBOOT_TIMING)
//   retry         the timing of the tries at a lost unit (RETRY_TIMING)
//   pause         (ms) -> Promise, the waits between tries at a lost or rebooting unit
//   telemetryMs   the telemetry period
//   every         (fn, ms) -> stop, the telemetry timer
//   confirmLeave  (work) -> Promise<boolean>, asks before a connect or disconnect would abort
//                 a firmware transfer or a restart wait (also set with setConfirmLeave)
//   storage       where a restart running when the page goes away is noted for the page that
//                 loads next (the window's sessionStorage)
export function createAppState(transport, options = {}) {
  // What the areas share and the views do not see: the calls, the options, the epoch of the
  // connection (`link`) and the running wait for a lost or rebooting unit (`wait`).
  const ctx = {
    transport,
    call: (method, ...args) => callOn(transport, method, ...args),
    options,
    pause: options.pause ?? sleep,
    storage: options.storage ?? sessionStore(),
    link: {},
    wait: null,
  };
  // Each area reads the others through `app` when its actions run, so the order below only
  // matters for what an area reads as it is made (its signals and effects).
  const app = { transport };
  const add = (area) => Object.assign(app, area);
  add(createNotices());
  add(createUnits({ call: ctx.call, toast: app.toast }));
  add(createConnection(app, ctx));
  add(createTelemetry(app, ctx));
  add(createLeave(app, ctx));
  add(createSettings(app));
  add(createReboot(app, ctx));
  add(createFirmware(app, ctx));
  add(createZigbee(app, ctx));
  add(createLogs(app, ctx));
  add(createStart(app, ctx));
  add(createAnnouncements(app));
  app.fleet = createFleetState(app);
  // Backup and restore of the connected unit, and backup of the selected units.
  app.backup = createBackup({
    ask: app.ask, call: ctx.call, transport,
    unit: () => {
      const c = app.connection.peek();
      return app.isConnected.peek() ? unitKey({ ip: c.host, port: c.port }) : null;
    },
    afterApply: () => app.refreshConfig(),
  });
  // Batch work acts on the same selection. A setting applied to the connected unit over its
  // own connection is read back into its views.
  app.batchWork = createBatchState({
    call: ctx.call, transport, selectedTargets: app.selectedTargets, unitName: app.unitName, toast: app.toast,
    onUnitsChanged: (units) => {
      const c = app.connection.value;
      if (c.state !== 'connected' || !units.some((u) => u.ip === c.host && u.port === c.port)) return;
      app.refreshStatus();
      app.refreshConfig();
    },
    // What a unit reported after its update stands over what the last scan found of it.
    onUnitsRan: (entries) => app.noteReports(entries.map(([ip, port, version]) => [unitKey({ ip, port }), { fw_version: version }])),
  });
  return app;
}
