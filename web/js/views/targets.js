// The scan targets beyond the local segment, edited in the sidebar: one address, range or
// block per line, each bad line named before anything is saved.
import { useState } from 'preact/hooks';
import { html, Button } from './common.js';
import { t } from '../i18n.js';
import { checkTargets } from '../targets.js';
import { useApp } from './context.js';

export function problemText(p) {
  return t(p.key, { line: p.line, text: p.text, ...p.params });
}

export function ScanTargets() {
  const { scanTargets } = useApp();
  const stored = scanTargets.targets.value;
  const [draft, setDraft] = useState(null); // null: the editor shows what is stored
  const text = draft ?? stored.join('\n');
  const checked = checkTargets(text);
  const r = scanTargets.saveResult.value;
  const save = async () => {
    if (await scanTargets.save(text)) setDraft(null);
  };
  return html`<details class="scan-targets" id="scan-targets">
    <summary class="section-title">${t('targets.title')}
      <span class="count">${stored.length ? ` ${stored.length}` : ''}</span></summary>
    <p class="field-hint">${t('targets.hint')}</p>
    <textarea id="scan-targets-text" class="mono" rows="4" spellcheck="false" autocomplete="off"
      aria-label=${t('targets.title')} placeholder="10.0.2.0/24"
      value=${text} onInput=${(e) => setDraft(e.currentTarget.value)}></textarea>
    ${checked.problems.map((p) => html`<span class="field-error" role="alert">${problemText(p)}</span>`)}
    <div class="form-actions">
      <${Button} id="scan-targets-save" onClick=${save}
        disabled=${draft === null || checked.problems.length > 0 || scanTargets.saving.value}>${t('targets.save')}<//>
      ${!checked.problems.length ? html`<span class="field-hint" id="scan-targets-count">${t('targets.addresses', { count: checked.addresses })}</span>` : null}
    </div>
    ${r?.error && draft !== null ? html`<span class="field-error" role="alert">${r.error}</span>` : null}
  </details>`;
}
