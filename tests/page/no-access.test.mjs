// What a browser tab without the access token shows: the message in the browser's language,
// and in every language the two things the user needs, the address's ending and the command.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CATALOGS, t } from '../../web/js/i18n.js';
import { browserLanguage } from '../../web/js/views/no-access.js';

test("the message follows the browser's first language the page has", () => {
  const cases = [
    { preferred: ['pt-PT', 'en-GB'], expected: 'pt' },
    { preferred: ['zz', 'DE-at'], expected: 'de' },
    { preferred: ['th'], expected: 'th' },
    { preferred: ['zz-ZZ'], expected: 'en' },
    { preferred: [], expected: 'en' },
  ];
  for (const c of cases) assert.equal(browserLanguage(c.preferred), c.expected, c.preferred.join());
});

test('every language says where the address is and how to start the program again', () => {
  for (const lang of Object.keys(CATALOGS)) {
    const text = t('access.no_token', {}, lang);
    assert.notEqual(text, 'access.no_token', lang);
    assert.ok(text.includes('#token=…'), `${lang}: ${text}`);
    assert.ok(text.includes('qiro-config --browser'), `${lang}: ${text}`);
    if (lang !== 'en') assert.notEqual(text, t('access.no_token', {}, 'en'), `${lang} is not translated`);
  }
});
