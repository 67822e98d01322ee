// About: the application's version, the protocol it speaks, the oldest firmware it accepts
// without asking for an update, and the build it was made from.
import { html, Box, Row } from './common.js';
import { t } from '../i18n.js';
import { orDash } from '../format.js';
import { appInfo } from '../state.js';
import { transportName } from '../transport.js';

export function About() {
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
        <${Row} id="transport" label=${t('about.transport')} value=${transportName()} />
      <//>
    </div>
    <div class="col">
      <${Box} title=${t('about.licences')}>
        <p class="pad">${t('about.licences_text')}</p>
      <//>
    </div>
  </div>`;
}
