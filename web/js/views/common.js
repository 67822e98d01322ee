// Small building blocks shared by the views: boxed lists of label/value rows, buttons that
// show they are busy, the result line beside a control, badges, banners and the confirmation
// dialog for destructive actions. Text is always passed as template values, never as markup.
import { html } from 'htm/preact';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../i18n.js';
import { errorHelp } from '../format.js';
import { useApp } from './context.js';

export { html };

export function Box({ title, children, actions }) {
  return html`<section class="box">
    ${title || actions
      ? html`<header class="box-head"><h3>${title}</h3>${actions ? html`<div class="box-actions">${actions}</div>` : null}</header>`
      : null}
    <div class="box-list">${children}</div>
  </section>`;
}

export function Row({ label, value, mono, children, id }) {
  return html`<div class="row" data-row=${id}>
    <span class="row-label">${label}</span>
    <span class=${mono ? 'row-value mono' : 'row-value'}>${children ?? value}</span>
  </div>`;
}

export function Button({ onClick, kind = '', busyKey, disabled, title, children, id }) {
  const { busy } = useApp();
  const isBusy = busyKey ? !!busy.value[busyKey] : false;
  return html`<button
    type="button"
    id=${id}
    class=${`btn ${kind}${isBusy ? ' busy' : ''}`}
    onClick=${onClick}
    disabled=${disabled || isBusy}
    title=${title}
    aria-busy=${isBusy ? 'true' : 'false'}
  >${children}</button>`;
}

// The outcome of the last action of a control: the value read back, the warning that the
// unit reports another value than the one asked for, or the error verbatim with what its code
// means beside it.
export function Result({ rkey }) {
  const r = useApp().results.value[rkey];
  const kind = r ? (r.ok ? 'ok' : r.warn ? 'warn' : 'err') : '';
  return html`<div class=${`result ${kind}`} role=${r?.warn ? 'alert' : 'status'} data-result=${rkey}>
    ${r ? String(r.text) : ''}
    ${r && !r.ok && !r.warn ? html`<${ErrorHelp} text=${String(r.text)} />` : null}
  </div>`;
}

// What a numbered error means and what to do, in the page's language.
export function ErrorHelp({ text }) {
  const help = errorHelp(String(text ?? ''));
  return help ? html`<span class="error-help">${help}</span>` : null;
}

export function Badge({ kind = '', children }) {
  return html`<span class=${`badge ${kind}`}>${children}</span>`;
}

export function Banner({ kind = 'warn', title, children }) {
  return html`<div class=${`banner ${kind}`} role="alert">
    <strong>${title}</strong><span>${children}</span>
  </div>`;
}

export function Field({ label, error, children, hint, id }) {
  return html`<label class="field" for=${id}>
    <span class="field-label">${label}</span>
    ${children}
    ${error ? html`<span class="field-error" role="alert">${error}</span>` : hint ? html`<span class="field-hint">${hint}</span>` : null}
  </label>`;
}

// ---- confirmation ---------------------------------------------------------------------

// The question the app state's confirmAction asks, over the page until it is answered.
export function ConfirmDialog() {
  const { confirmRequest } = useApp();
  const req = confirmRequest.value;
  const cancelRef = useRef(null);
  const openerRef = useRef(null);
  // The focus moves in once the dialog is drawn, and back once it is gone and the page behind
  // it takes the focus again.
  useEffect(() => {
    if (req) {
      openerRef.current = req.opener;
      cancelRef.current?.focus();
    } else if (openerRef.current) {
      const opener = openerRef.current;
      openerRef.current = null;
      if (opener.isConnected) opener.focus();
    }
  }, [req]);
  if (!req) return null;
  const close = (answer) => {
    confirmRequest.value = null;
    req.resolve(answer);
  };
  // Esc cancels; Tab and Shift+Tab go round the dialog's own buttons. (The window reports
  // Shift+Tab with the key "Unidentified" and the Tab key's code.)
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close(false);
    } else if (e.key === 'Tab' || e.keyCode === 9) {
      const stops = [...e.currentTarget.querySelectorAll('button:not([disabled])')];
      const i = stops.indexOf(document.activeElement);
      const next = stops[(i + (e.shiftKey ? -1 : 1) + stops.length) % stops.length];
      e.preventDefault();
      next?.focus();
    }
  };
  return html`<div class="overlay" onKeyDown=${onKey}>
    <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" aria-describedby="confirm-text">
      <h2 id="confirm-title">${req.title}</h2>
      <p id="confirm-text">${req.text}</p>
      <div class="dialog-actions">
        <button type="button" class="btn" ref=${cancelRef} onClick=${() => close(false)}>${t('common.cancel')}</button>
        <button type="button" class="btn destructive" id="confirm-ok" onClick=${() => close(true)}>${req.confirmLabel}</button>
      </div>
    </div>
  </div>`;
}
