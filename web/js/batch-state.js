// Batch work over the page's selection of units: a firmware update of many units that the
// application runs and reports as snapshots (onBatchProgress), and one setting applied to
// many units with a preview first. Made by createAppState, so tests start fresh.
import { computed, signal } from '@preact/signals';
import { message, t } from './i18n.js';
import { saveTextFile } from './save-file.js';
import { toCsv } from './csv.js';

const ERROR = (e) => ({ success: false, error: e?.message ?? String(e) });

// The CSV columns of a batch's results, in order.
export const CSV_COLUMNS = [
  'name', 'ip', 'port', 'model', 'version_before', 'image_version', 'version_after', 'state',
  'boot_reason', 'error', 'reason', 'elapsed_s',
];

// The results of a batch snapshot as CSV text (RFC 4180, CRLF line ends).
export function batchCsv(snapshot) {
  const rows = [];
  for (const u of snapshot?.units ?? []) {
    rows.push([
      u.name, u.ip, u.port, u.model, u.version_before, u.image_version, u.version_after, u.state,
      u.boot_reason, u.error, u.reason, typeof u.elapsed === 'number' ? u.elapsed.toFixed(1) : '',
    ]);
  }
  return toCsv(CSV_COLUMNS, rows);
}

// The units of a snapshot that failed, as targets for another batch.
export function failedUnits(snapshot) {
  return (snapshot?.units ?? [])
    .filter((u) => u.state === 'failed')
    .map((u) => ({ ip: u.ip, port: u.port, name: u.name }));
}

// onUnitsChanged(units): called after a setting was applied to these units, so that the
// views of the connected unit, when it is one of them, show what it holds now.
// onUnitsRan(entries): called with [ip, port, version] for each unit of a snapshot that
// reported the firmware it runs after its restart, so that the lists show that version and
// not the one the last scan found.
export function createBatchState({ call, transport, selectedTargets, unitName, toast, onUnitsChanged, onUnitsRan }) {
  const ask = (method, ...args) => call(method, ...args).catch(ERROR);

  // The batch the application reports: its last snapshot, or null before any.
  const batch = signal(null);
  const batchError = signal(null);
  // What the next batch installs and how.
  const batchSource = signal({ type: 'online', channel: 'stable' });
  const batchFile = signal(null); // { file_path, file_name, check } of a chosen local image
  const onlyNeeded = signal(true);
  const parallel = signal(1);
  const batchRunning = computed(() => !!batch.value?.running);

  // The selected units with the names they are known by.
  const batchTargets = computed(() =>
    selectedTargets.value.map((x) => ({ ip: x.ip, port: x.port, name: unitName(x.ip, x.port) || x.ip })),
  );

  // Snapshots of an older batch than the one on show are dropped.
  function onBatchProgress(snapshot) {
    if (!snapshot) return;
    const cur = batch.value;
    if (cur && snapshot.id < cur.id) return;
    batch.value = snapshot;
    const ran = (snapshot.units ?? []).filter((u) => typeof u.version_after === 'string' && u.version_after !== '');
    if (ran.length) onUnitsRan?.(ran.map((u) => [u.ip, u.port, u.version_after]));
  }

  async function loadBatch() {
    const r = await ask('get_batch_update');
    if (r.success && r.batch) onBatchProgress(r.batch);
  }

  async function pickBatchFile() {
    const r = await ask('select_local_firmware_file');
    if (!r.success) {
      if (!r.cancelled) batchError.value = r.error;
      return;
    }
    const file = { file_path: r.file_path, file_name: r.file_name, check: null };
    batchFile.value = file;
    batchError.value = null;
    const check = await ask('inspect_firmware_file', r.file_path);
    if (batchFile.value === file) batchFile.value = { ...file, check };
  }

  function sourceArgument() {
    const s = batchSource.value;
    if (s.type === 'local') {
      const f = batchFile.value;
      const out = { type: 'local', file_path: f?.file_path ?? '' };
      if (s.version) out.version = s.version;
      return out;
    }
    return { type: 'online', channel: s.channel ?? 'stable' };
  }

  async function startBatch(units = batchTargets.value) {
    batchError.value = null;
    const r = await ask('start_batch_update', units, sourceArgument(), {
      only_needed: onlyNeeded.value,
      parallel: parallel.value,
    });
    if (r.success) {
      onBatchProgress(r.batch);
    } else {
      batchError.value = r.error;
      toast(r.error, false);
    }
    return r;
  }

  // Another batch of the units that failed, with the same image and options.
  function retryFailed() {
    const units = failedUnits(batch.value);
    return units.length ? startBatch(units) : Promise.resolve(null);
  }

  async function cancelBatch(stopRunning = false) {
    const r = await ask('cancel_batch_update', stopRunning);
    if (r.success) onBatchProgress(r.batch);
    else toast(r.error, false);
    return r;
  }

  // The results as a CSV file where the user chooses (or a download in the browser window;
  // `download` replaces the page's own, for tests).
  async function exportBatch({ download } = {}) {
    const r = await saveTextFile('batch-results.csv', ['CSV (*.csv)'], batchCsv(batch.value), {
      transport,
      title: t('files.save_dialog_title'),
      ...(download ? { download } : {}),
    });
    if (r.success && !r.download) toast(message('files.saved', { name: r.file_name }));
    else if (!r.success && !r.cancelled) toast(r.error, false);
    return r;
  }

  // ---- one setting on many units ----
  // change: { setting, ...values } as apply_to_units takes it.
  const applyChange = signal({ setting: 'tx_power', power_dbm: 10 });
  // The last preview and the last result: { change, success, error, rows }.
  const applyPreview = signal(null);
  const applyResult = signal(null);
  const applyBusy = signal(false);

  async function runApply(preview) {
    const units = batchTargets.value;
    const change = applyChange.value;
    applyBusy.value = true;
    try {
      const r = await ask('apply_to_units', units, change, preview);
      const out = { change, units, success: !!r.success, error: r.error ?? null, rows: r.results ?? [] };
      if (preview) {
        applyPreview.value = out;
        applyResult.value = null;
      } else {
        applyResult.value = out;
        applyPreview.value = null;
        if (!r.success) toast(r.error, false);
        onUnitsChanged?.(units);
      }
      return r;
    } finally {
      applyBusy.value = false;
    }
  }

  // A preview stands for one change on one list of units; anything else needs a new one. A
  // unit that refuses in the preview does not hold back the others: it is reported again.
  const previewCurrent = computed(() => {
    const p = applyPreview.value;
    if (!p || !p.rows.length) return false;
    const units = batchTargets.value;
    return (
      JSON.stringify(p.change) === JSON.stringify(applyChange.value) &&
      p.units.length === units.length &&
      p.units.every((u, i) => u.ip === units[i].ip && u.port === units[i].port)
    );
  });

  return {
    batch,
    batchError,
    batchSource,
    batchFile,
    onlyNeeded,
    parallel,
    batchRunning,
    batchTargets,
    onBatchProgress,
    loadBatch,
    pickBatchFile,
    startBatch,
    retryFailed,
    cancelBatch,
    exportBatch,
    applyChange,
    applyPreview,
    applyResult,
    applyBusy,
    previewCurrent,
    previewApply: () => runApply(true),
    applyToUnits: () => runApply(false),
  };
}
