// The page's entry: defines the functions the application calls in the page and
// mounts the interface once. startApp runs on every load of the page, so it is idempotent.
// First, before the plot library loads: a language tag Intl accepts.
import './locale-guard.js';
import { render } from 'preact';
import { effect } from '@preact/signals';
import { html } from 'htm/preact';
import { App } from './views/app.js';
import {
  batchWork, onEventsMissed, onLogMessage, onOtaProgress, onRestartComplete, startPage, startupScan,
} from './state.js';
import { t } from './i18n.js';
import { registerTransport } from './transport.js';
import { onDiscoveryFlood } from './views/sidebar.js';
import { showNoAccess } from './views/no-access.js';
import { isServedOverHttp, setFileDialogText, startHttpTransport } from './transport-http.js';

let mounted = false;

function startApp() {
  if (!mounted) {
    mounted = true;
    render(html`<${App} />`, document.getElementById('app'));
  }
  return startPage();
}

Object.assign(window, {
  startApp,
  // The application asks for a scan with each load; a page scans once, and again only when
  // the user asks.
  scanDevices: startupScan,
  onLogMessage,
  onRestartComplete,
  onOtaProgress,
  onDiscoveryFlood,
  onEventsMissed,
  onBatchProgress: batchWork.onBatchProgress,
});

// Served by `qiro-config --browser`: calls and the application's events travel over HTTP,
// and the file dialog is the transport's own, in the page's language. A tab without the
// run's token says where its address is instead.
if (!window.qiroBridge && isServedOverHttp()) {
  registerTransport(
    startHttpTransport({
      onNoAccess: () => {
        mounted = true;
        showNoAccess(document.getElementById('app'));
      },
    }),
  );
  effect(() =>
    setFileDialogText({
      title: t('firmware.file_dialog_title'),
      cancel: t('common.cancel'),
      tooLarge: t('firmware.file_too_large'),
      uploadFailed: t('firmware.upload_failed'),
    }),
  );
}
