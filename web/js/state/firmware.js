// Firmware of the connected unit: the update service's list per channel, a local image file
// checked as it is chosen, the update and its progress, and the last update's failure.
import { signal, computed } from '@preact/signals';
import { t } from '../i18n.js';

// Why a firmware image was refused before its transfer, as an i18n key, from the numbered
// error and the image's source: an HTML page in place of an image is a login portal's page
// when it was downloaded, and simply not an image when it is a local file.
export function firmwareReason(error, source) {
  const text = String(error ?? '');
  if (text.includes('contains HTML instead of a GBL binary')) {
    return source === 'local' ? 'firmware.reason_not_gbl' : 'firmware.reason_portal';
  }
  if (text.includes('Firmware data is empty')) return 'firmware.reason_empty';
  return null;
}

export function createFirmware(app, ctx) {
  const { call } = ctx;
  const firmware = signal({ channel: 'stable', list: null, error: null, loading: false });
  const localFile = signal(null);
  const ota = signal(null);
  // The last update's failure: { text (the numbered error as given), reason (an i18n key or
  // null) }; it stays in the firmware view until the next update or connect.
  const firmwareFailure = signal(null);
  // The unit the update runs on: { host, port, mac }.
  const otaUnit = signal(null);
  // The update record of the unit shown; that of another unit is not shown.
  const unitOta = computed(() => (app.isCurrentUnit(otaUnit.value) ? ota.value : null));

  // A new connection starts with no list, no chosen file and no failure; the channel stays.
  function resetFirmwareView() {
    firmwareFailure.value = null;
    firmware.value = { channel: firmware.value.channel, list: null, error: null, loading: false };
    localFile.value = null;
  }

  async function checkFirmware(channel) {
    firmware.value = { channel, list: null, error: null, loading: true };
    const r = await app.ask('check_firmware_update', channel);
    if (!r) return;
    firmware.value = { channel, list: r.success ? r.firmwares : null, error: r.success ? null : r.error, loading: false };
  }

  // The chosen file is checked at once (what the image is built for, whether this unit takes
  // it); its "check" stays null until the answer comes, and an answer for a file or a
  // connection that has been replaced meanwhile is dropped.
  async function pickLocalFile() {
    const r = await call('select_local_firmware_file', t('firmware.file_dialog_title')).catch((e) => ({ success: false, error: e.message }));
    if (r.success) {
      const file = { ...r, check: null };
      localFile.value = file;
      app.clearResult('firmware_file');
      const check = await app.ask('inspect_firmware_file', r.file_path);
      if (check && localFile.value === file) localFile.value = { ...file, check };
    } else if (!r.cancelled) {
      app.setResult('firmware_file', false, r.error);
    }
  }

  async function startFlash(source) {
    const args =
      source.type === 'local'
        ? ['local', source.file_path, 'stable', '']
        : ['online', '', firmware.value.channel, source.link];
    const unit = app.currentUnit();
    const before = app.status.value?.firmware_version ?? '';
    ota.value = { in_progress: true, state: 'PREPARING', stage: 'Starting firmware flash...', percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false };
    otaUnit.value = unit;
    firmwareFailure.value = null;
    app.reboot.value = { reason: 'update', phase: 'flashing', ...unit, before, expected: source.version ?? null, source: source.type };
    const r = await call('start_firmware_flash', ...args).catch((e) => ({ success: false, error: e.message }));
    if (!r.success) {
      ota.value = null;
      otaUnit.value = null;
      app.reboot.value = null;
      firmwareFailure.value = { text: r.error, reason: firmwareReason(r.error, source.type) };
      app.setResult('firmware', false, r.error);
    } else {
      app.clearResult('firmware');
    }
    return r;
  }

  // An update found running when the page loads, on the unit the page shows.
  function adoptUpdate(state, before) {
    ota.value = state;
    otaUnit.value = app.currentUnit();
    app.reboot.value = { reason: 'update', phase: 'flashing', ...app.currentUnit(), before };
  }

  async function onOtaProgress(state) {
    ota.value = state;
    if (!otaUnit.value) otaUnit.value = app.currentUnit();
    const reboot = app.reboot;
    if (state.state === 'ERROR') {
      const source = reboot.value?.source;
      reboot.value = null;
      if (!app.isCurrentUnit(otaUnit.value)) return; // the update of a unit no longer shown
      firmwareFailure.value = { text: state.error, reason: firmwareReason(state.error, source) };
      app.setResult('firmware', false, state.error);
    } else if (state.complete && reboot.value?.reason === 'update' && reboot.value.phase === 'flashing') {
      app.connectionDropped();
      await app.waitForUnit(reboot.value.host, reboot.value.port, 'update');
    }
  }

  return {
    firmware, localFile, ota, firmwareFailure, otaUnit, unitOta, resetFirmwareView, checkFirmware, pickLocalFile,
    startFlash, adoptUpdate, onOtaProgress,
  };
}
