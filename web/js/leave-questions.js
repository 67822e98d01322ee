// How the page asks before it leaves running work: a connect or disconnect that would abort a
// firmware transfer or a restart wait, a connect to a unit the running batch has yet to
// finish, and closing the desktop window (or the browser's tab) while a batch or a transfer
// runs. Installed on the app state the page is drawn for.
import { t } from './i18n.js';
import { formatPercent } from './format.js';

export function leaveQuestion({ confirmAction }) {
  return (work) => {
    if (work.closing) {
      return confirmAction({
        title: t('close.title'),
        text: work.kind === 'batch'
          ? t('close.batch_text', { count: work.count })
          : t('close.update_text', { name: work.name, percent: formatPercent(work.percent) }),
        confirmLabel: t('close.confirm'),
      });
    }
    if (work.kind === 'batch_unit') {
      return confirmAction({ title: t('leave.title', { name: work.name }), text: t('leave.batch_unit_text', { name: work.name }), confirmLabel: t('leave.confirm') });
    }
    return confirmAction({
      title: t('leave.title', { name: work.name }),
      text: t(work.kind === 'update' ? 'leave.update_text' : 'leave.restart_text', { name: work.name, percent: formatPercent(work.percent) }),
      confirmLabel: t('leave.confirm'),
    });
  };
}

export function installLeaveQuestions(app) {
  app.setConfirmLeave(leaveQuestion(app));
  // The desktop window calls this before it closes (see the app state's confirmClose).
  globalThis.confirmClose = () => app.confirmClose(() => globalThis.close());
  // Closing or reloading the page while a batch runs asks first: the batch goes on in the
  // application, but this page would stop showing it.
  globalThis.addEventListener?.('beforeunload', (e) => {
    if (!app.batchWork.batchRunning.value) return;
    e.preventDefault();
    e.returnValue = '';
  });
}
