// Configuration backup and restore: the connected unit's settings saved as a file, a backup
// file compared with the unit and applied setting by setting, and one file for the selected
// units. Every result belongs to the connection it was asked on; a restore in progress is
// dropped when the page connects elsewhere.
import { signal } from '@preact/signals';
import { message, t } from './i18n.js';
import { saveTextFile } from './save-file.js';

export const BACKUP_FILE_TYPES = ['JSON (*.json)'];

// The settings in the order the application applies them.
export const BACKUP_SETTINGS = [
  'hostname', 'role', 'tx_power_dbm', 'mode', 'master_ip', 'master_port', 'auto_discover',
  'ip_mode', 'ip_address', 'ip_netmask', 'ip_gateway', 'ip_dns',
];

// A document as the file holds it: two-space indented JSON and a final line break.
export function documentText(document) {
  return `${JSON.stringify(document, null, 2)}\n`;
}

// deps: { ask (a call bound to the current connection: null when it changed meanwhile),
// call, transport, unit (the connected unit's "ip:port", or null), afterApply }
export function createBackup({ ask, call, transport, unit, afterApply = () => {} }) {
  // { unit, ok, text } of the last backup of a unit.
  const backupResult = signal(null);
  // The restore in hand: { unit, file_name, document, differences, other_model,
  // document_model, unit_model, error, results, applied, applying }.
  const restore = signal(null);
  // { ok, text, failed: [{ ip, port, error }] } of the last backup of the selected units.
  const fleetResult = signal(null);
  const working = signal(null); // 'backup' | 'choose' | 'apply' | 'fleet' while one runs

  async function run(kind, body) {
    if (working.value) return;
    working.value = kind;
    try {
      await body();
    } finally {
      working.value = null;
    }
  }

  // The outcome of a save as the line shown beside its button.
  function savedText(saved) {
    if (saved.download) return { ok: true, text: message('backup.offered', { file: saved.file_name }) };
    if (saved.success) return { ok: true, text: message('backup.saved', { file: saved.file_path ?? saved.file_name }) };
    return { ok: false, text: saved.error };
  }

  function backupUnit() {
    return run('backup', async () => {
      const at = unit();
      const r = await ask('export_unit_config');
      if (!r) return;
      if (!r.success) {
        backupResult.value = { unit: at, ok: false, text: r.error };
        return;
      }
      const saved = await saveTextFile(r.default_name, BACKUP_FILE_TYPES, documentText(r.document),
        { transport, title: t('backup.save_title') });
      if (saved.cancelled) return;
      backupResult.value = { unit: at, ...savedText(saved) };
    });
  }

  function chooseRestore() {
    return run('choose', async () => {
      const at = unit();
      const file = await ask('select_config_file', t('backup.open_title'));
      if (!file || file.cancelled) return;
      if (!file.success) {
        restore.value = { unit: at, error: file.error };
        return;
      }
      const compared = await ask('import_unit_config', file.document);
      if (!compared) return;
      restore.value = {
        unit: at, file_name: file.file_name, document: file.document,
        error: compared.success ? null : compared.error,
        differences: compared.differences ?? null, other_model: !!compared.other_model,
        document_model: compared.document_model, unit_model: compared.unit_model,
        results: null,
      };
    });
  }

  // Applies the restore in hand; confirmOtherModel is the user's answer for another model.
  function applyRestore(confirmOtherModel = false) {
    return run('apply', async () => {
      const current = restore.value;
      if (!current?.document || current.unit !== unit()) return;
      const r = await ask('apply_unit_config', current.document, confirmOtherModel);
      if (!r || restore.value !== current) return;
      restore.value = { ...current, results: r.results ?? [], applied: r.success, error: r.success ? null : r.error };
      await afterApply();
    });
  }

  function clearRestore() {
    restore.value = null;
  }

  // targets: [{ ip, port }] of the selected units.
  function backupSelected(targets) {
    return run('fleet', async () => {
      const r = await call('export_units_config', targets).catch((e) => ({ success: false, error: e.message }));
      if (!r.success) {
        fleetResult.value = { ok: false, text: r.error, failed: [] };
        return;
      }
      const failed = r.document.units.filter((u) => !u.success);
      const saved = await saveTextFile(r.default_name, BACKUP_FILE_TYPES, documentText(r.document),
        { transport, title: t('backup.save_title') });
      if (saved.cancelled) return;
      fleetResult.value = { ...savedText(saved), failed, count: targets.length };
    });
  }

  return { backupResult, restore, fleetResult, working, backupUnit, chooseRestore, applyRestore, clearRestore, backupSelected };
}
