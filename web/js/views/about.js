// About: the application's version, the protocol it speaks, the oldest firmware it accepts
// without asking for an update, the build it was made from, and the libraries the page is
// built with, each with its own licence, whose text opens in place.
import { html, Box, Row } from './common.js';
import { t } from '../i18n.js';
import { orDash } from '../format.js';
import { useApp } from './context.js';
import { THIRD_PARTY } from '../third-party.js';

function Licence({ lib }) {
  return html`<details class="licence" data-package=${lib.package}>
    <summary class="row">
      <span class="row-label">${lib.name} ${lib.version}</span>
      <span class="row-value">${lib.license}</span>
    </summary>
    <pre class="licence-text">${lib.text}</pre>
  </details>`;
}

export function About() {
  const { appInfo, transport } = useApp();
  const a = appInfo.value;
  return html`<div class="view-grid">
    <div class="col">
      <${Box} title=${t('about.title')}>
        <${Row} id="app_version" label=${t('about.app_version')} value=${orDash(a?.app_version)} />
        <${Row} id="proto_version" label=${t('about.protocol_version')} value=${orDash(a?.proto_version)} />
        <${Row} id="min_firmware" label=${t('about.min_firmware')} value=${orDash(a?.min_firmware_version)} />
        <${Row} id="build_commit" label=${t('about.build_commit')} value=${a?.build ? a.build.commit : t('about.development_build')} mono />
        ${a?.build ? html`<${Row} id="build_time" label=${t('about.build_time')} value=${a.build.time} mono />
          <${Row} id="build_target" label=${t('about.build_target')} value=${a.build.target} />` : null}
        <${Row} id="transport" label=${t('about.transport')} value=${transport.name} />
      <//>
    </div>
    <div class="col">
      <${Box} title=${t('about.licences')}>
        <p class="pad">${t('about.licences_text')}</p>
        ${THIRD_PARTY.map((lib) => html`<${Licence} key=${lib.package} lib=${lib} />`)}
      <//>
    </div>
  </div>`;
}
