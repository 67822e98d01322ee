// The page's entry: makes the page's app state on the transport picked at each call, defines
// the functions the application calls in the page, and mounts the interface once, with the
// state given to the views. startApp runs on every load of the page, so it is idempotent.
// First, before the plot library loads: a language tag Intl accepts.
import './locale-guard.js';
import { render } from 'preact';
import { effect } from '@preact/signals';
import { html } from 'htm/preact';
import { App } from './views/app.js';
import { AppState } from './views/context.js';
import { createAppState } from './state.js';
import { installLeaveQuestions } from './leave-questions.js';
import { t } from './i18n.js';
import { pageTransport, registerTransport } from './transport.js';
import { showNoAccess } from './views/no-access.js';
import { isServedOverHttp, setFileDialogText, startHttpTransport } from './transport-http.js';

// The page's one app state: the views get it from the root, the preview from here.
export const app = createAppState(pageTransport);
installLeaveQuestions(app);

let mounted = false;

function startApp() {
  if (!mounted) {
    mounted = true;
    render(html`<${AppState.Provider} value=${app}><${App} /><//>`, document.getElementById('app'));
  }
  return app.startPage();
}

Object.assign(window, {
  startApp,
  // The application asks for a scan with each load; a page scans once, and again only when
  // the user asks.
  scanDevices: app.startupScan,
  onLogMessage: app.onLogMessage,
  onRestartComplete: app.onRestartComplete,
  onOtaProgress: app.onOtaProgress,
  onDiscoveryFlood: app.onDiscoveryFlood,
  onEventsMissed: app.onEventsMissed,
  onBatchProgress: app.batchWork.onBatchProgress,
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
