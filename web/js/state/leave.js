// What leaving the shown unit, or closing the window, would abort or abandon, and the
// question the user is asked first (confirmLeave, which the page's frame words).
import { message } from '../i18n.js';

export function createLeave(app, ctx) {
  // (work) -> Promise<boolean>: asks before a connect, disconnect or close goes ahead.
  let confirmLeave = ctx.options.confirmLeave ?? null;
  function setConfirmLeave(fn) {
    confirmLeave = fn;
  }

  // What runs on the shown unit that leaving it would abort or abandon:
  // { kind: 'update' (a firmware transfer) or 'restart' (a wait for a rebooting unit), name,
  // percent }, or null.
  function runningWork() {
    const o = app.ota.value;
    const rb = app.reboot.value;
    const s = app.status.value;
    const name = s?.hostname || s?.model || rb?.host || app.connection.value.host;
    if (o?.in_progress && !o.complete) return { kind: 'update', name, percent: o.percent ?? 0 };
    if (rb && ['flashing', 'restarting', 'waiting'].includes(rb.phase)) return { kind: 'restart', name, percent: 0 };
    return null;
  }

  // A batch runs on its own connections, so the page may connect elsewhere meanwhile; only
  // connecting to a unit the batch has yet to finish would meet it there:
  // { kind: 'batch_unit', name } for such a unit, or null.
  function batchUnitWork(host, port) {
    const b = app.batchWork.batch.value;
    if (!b?.running) return null;
    const u = b.units.find((x) => x.ip === host && x.port === port && ['pending', 'running'].includes(x.state));
    return u ? { kind: 'batch_unit', name: u.name || host } : null;
  }
  function batchGoesOn() {
    if (app.batchWork.batchRunning.value) app.toast(message('batch.goes_on'));
  }

  // What closing the window would abandon: { kind: 'batch', count } while a batch runs
  // (count: its units not finished yet), the shown unit's firmware transfer, or null.
  function closeWork() {
    const b = app.batchWork.batch.value;
    if (b?.running) {
      return { kind: 'batch', count: b.units.filter((u) => ['pending', 'running'].includes(u.state)).length };
    }
    const work = runningWork();
    return work?.kind === 'update' ? work : null;
  }

  // The desktop window asks this before it closes. true: close now. false: the user is being
  // asked (with the confirmLeave dialog, work.closing set) and closeWindow() runs once the
  // user agrees; a second close meanwhile does not ask twice.
  let closeAsking = false;
  function confirmClose(closeWindow) {
    const work = closeWork();
    if (!work || !confirmLeave) return true;
    if (!closeAsking) {
      closeAsking = true;
      Promise.resolve(confirmLeave({ ...work, closing: true })).then((agreed) => {
        closeAsking = false;
        if (agreed) closeWindow();
      });
    }
    return false;
  }

  // Whether the user lets a connect or disconnect go ahead while something runs.
  async function mayLeave() {
    const work = runningWork();
    if (!work || !confirmLeave) return true;
    return !!(await confirmLeave(work));
  }

  // Whether the user lets a connect to a unit the running batch has yet to finish go ahead.
  async function mayMeetBatch(work) {
    return !confirmLeave || !!(await confirmLeave(work));
  }

  return { setConfirmLeave, runningWork, batchUnitWork, batchGoesOn, confirmClose, mayLeave, mayMeetBatch };
}
