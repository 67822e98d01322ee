// What a browser tab without the run's access token shows: where the address that carries
// it is to be found. The tab has no way to ask the application for its language, so the
// browser's preferred language is used.
import { render } from 'preact';
import { html } from 'htm/preact';
import { CATALOGS, DEFAULT_LANGUAGE, setLanguage, t } from '../i18n.js';

// The first of the browser's languages that the page has, by its primary subtag.
export function browserLanguage(preferred = globalThis.navigator?.languages ?? []) {
  for (const tag of preferred) {
    const code = String(tag).toLowerCase().split('-')[0];
    if (CATALOGS[code]) return code;
  }
  return DEFAULT_LANGUAGE;
}

export function NoAccess() {
  return html`<div class="placeholder no-access" role="alert">
    <h3>QIRO Config</h3>
    <p>${t('access.no_token')}</p>
  </div>`;
}

export function showNoAccess(root = globalThis.document.getElementById('app')) {
  setLanguage(browserLanguage());
  render(html`<${NoAccess} />`, root);
}
