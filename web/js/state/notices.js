// What the page tells the user: the result beside each control, the busy controls, the toasts
// in the strip below the view, and the confirmation asked before a destructive action.
import { signal } from '@preact/signals';

export function createNotices() {
  // Results shown next to the control that caused them: key -> { ok, text }.
  const results = signal({});
  const busy = signal({});
  const toasts = signal([]);
  // The open confirmation: { title, text, confirmLabel, resolve, opener }, or null.
  const confirmRequest = signal(null);

  let toastId = 0;
  // text: the application's own text (a bridge error, shown as given) or a message, which the
  // strip words when it draws it, so a toast on show follows a language switch.
  function toast(text, ok = true, ms = 5000) {
    const id = ++toastId;
    toasts.value = [...toasts.value, { id, text, ok }];
    // Failures stay longer. (unref: a pending toast must not keep a test process alive.)
    setTimeout(() => dismissToast(id), ok ? ms : ms * 2)?.unref?.();
  }
  function dismissToast(id) {
    toasts.value = toasts.value.filter((x) => x.id !== id);
  }

  function setResult(key, ok, text) {
    // A success text stays a message, so the line beside the control follows a language
    // switch; an error is the application's own text, shown as given.
    results.value = { ...results.value, [key]: { ok, text } };
    toast(text, ok);
  }

  // The unit acknowledged a change but reports another value: a warning beside the control.
  function setWarning(key, text) {
    results.value = { ...results.value, [key]: { ok: false, warn: true, text } };
    toast(text, false);
  }

  function clearResult(key) {
    if (!(key in results.value)) return;
    const next = { ...results.value };
    delete next[key];
    results.value = next;
  }

  function setBusy(key, on) {
    busy.value = { ...busy.value, [key]: on };
  }

  // Asks before a destructive action: resolves true when the user confirms. Focus goes back
  // to the control that asked once the dialog closes, so a keyboard user stays in place.
  function confirmAction({ title, text, confirmLabel }) {
    const opener = globalThis.document?.activeElement ?? null;
    return new Promise((resolve) => {
      confirmRequest.value = { title, text, confirmLabel, resolve, opener };
    });
  }

  return {
    results, busy, toasts, confirmRequest,
    toast, dismissToast, setResult, setWarning, clearResult, setBusy, confirmAction,
  };
}
