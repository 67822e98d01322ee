// The connected unit's live values: telemetry read every period (the status every fifth
// round), kept as a history for the plots, and the status and configuration read on demand.
import { batch, signal } from '@preact/signals';

export const TELEMETRY_PERIOD_MS = 2000;
// Telemetry kept for the plots: the last 5 minutes at one sample per period.
export const HISTORY_SAMPLES = (5 * 60 * 1000) / TELEMETRY_PERIOD_MS;

// Runs fn every ms milliseconds; returns the function that stops it.
function every(fn, ms) {
  const id = setInterval(fn, ms);
  return () => clearInterval(id);
}

const emptyHistory = () => ({ t: [], cpu: [], heap: [], temp: [] });

export function createTelemetry(app, ctx) {
  const telemetryMs = ctx.options.telemetryMs ?? TELEMETRY_PERIOD_MS;
  const repeat = ctx.options.every ?? every;
  const telemetry = signal(null);
  const telemetryError = signal(null);
  const telemetryHistory = signal(emptyHistory());
  const autoRefresh = signal(true);

  function addSample(tm) {
    const h = telemetryHistory.value;
    const keep = (arr, v) => [...arr.slice(-(HISTORY_SAMPLES - 1)), v];
    telemetryHistory.value = {
      t: keep(h.t, Date.now() / 1000),
      cpu: keep(h.cpu, tm.cpu_total_percent),
      heap: keep(h.heap, tm.heap_used),
      temp: keep(h.temp, tm.mcu_temperature_c),
    };
  }

  function clearTelemetryHistory() {
    telemetryHistory.value = emptyHistory();
  }

  // A new connection's first telemetry starts a new history.
  function takeTelemetry(tm) {
    telemetry.value = tm;
    telemetryError.value = null;
    clearTelemetryHistory();
    if (tm) addSample(tm);
  }

  async function refreshTelemetry() {
    if (!app.isConnected.value) return;
    const r = await app.ask('get_telemetry');
    if (!r) return;
    if (r.success) {
      batch(() => {
        telemetry.value = r.telemetry;
        telemetryError.value = null;
        addSample(r.telemetry);
      });
    } else {
      telemetryError.value = r.error;
    }
  }

  async function refreshStatus() {
    const r = await app.ask('get_status');
    if (!r) return null;
    if (r.success) app.status.value = r.status;
    else app.toast(r.error, false);
    return r;
  }

  async function refreshConfig() {
    if (app.isRecovery.value) return;
    const r = await app.ask('get_config');
    if (!r) return;
    if (r.success) {
      app.config.value = r.config;
      app.configError.value = null;
    } else {
      app.configError.value = r.error;
    }
  }

  let stopTimer = null;
  function startTelemetry() {
    stopTelemetry();
    let round = 0;
    let running = false; // the previous round has not come back yet
    stopTimer = repeat(async () => {
      if (!autoRefresh.value || !app.isConnected.value || running) return;
      running = true;
      try {
        await refreshTelemetry();
        // The status changes less often; read it every fifth round.
        if (++round % 5 === 0 && app.isConnected.value) {
          const r = await app.ask('get_status');
          if (r?.success) app.status.value = r.status;
        }
      } finally {
        running = false;
      }
    }, telemetryMs);
  }
  function stopTelemetry() {
    if (stopTimer) stopTimer();
    stopTimer = null;
  }

  return {
    telemetry, telemetryError, telemetryHistory, autoRefresh, clearTelemetryHistory, takeTelemetry,
    refreshTelemetry, refreshStatus, refreshConfig, startTelemetry, stopTelemetry,
  };
}
