// Every text of the page comes from here: one JSON file per language (keys shared, English
// as the reference), placeholders written {name}, plural forms as objects keyed by the
// Intl.PluralRules categories, numbers and dates through Intl in the current language.
import { signal } from '@preact/signals';
import cs from '../i18n/cs.json' with { type: 'json' };
import de from '../i18n/de.json' with { type: 'json' };
import el from '../i18n/el.json' with { type: 'json' };
import en from '../i18n/en.json' with { type: 'json' };
import es from '../i18n/es.json' with { type: 'json' };
import fr from '../i18n/fr.json' with { type: 'json' };
import hu from '../i18n/hu.json' with { type: 'json' };
import it from '../i18n/it.json' with { type: 'json' };
import nl from '../i18n/nl.json' with { type: 'json' };
import pl from '../i18n/pl.json' with { type: 'json' };
import pt from '../i18n/pt.json' with { type: 'json' };
import sk from '../i18n/sk.json' with { type: 'json' };
import th from '../i18n/th.json' with { type: 'json' };
import uk from '../i18n/uk.json' with { type: 'json' };

export const CATALOGS = { cs, de, el, en, es, fr, hu, it, nl, pl, pt, sk, th, uk };
// The languages the application accepts, in the order the language menu lists them.
export const LANGUAGES = Object.keys(CATALOGS);
export const DEFAULT_LANGUAGE = 'en';

export const language = signal(DEFAULT_LANGUAGE);

export function setLanguage(code) {
  language.value = CATALOGS[code] ? code : DEFAULT_LANGUAGE;
  if (globalThis.document) document.documentElement.lang = language.value;
}

// Each language's own name, as the menu shows it.
export function languageName(code) {
  return CATALOGS[code]['language.name'];
}

// The locale whose Intl rules a language follows. The Portuguese texts are written for
// Portugal, whose rules differ from Brazil's (0 takes the plural, 1234 has no grouping).
const INTL_LOCALES = { pt: 'pt-PT' };
export function intlLocale(lang) {
  return INTL_LOCALES[lang] ?? lang;
}

const pluralRules = new Map();
function pluralCategory(lang, count) {
  if (!pluralRules.has(lang)) pluralRules.set(lang, new Intl.PluralRules(intlLocale(lang)));
  return pluralRules.get(lang).select(count);
}

function lookup(lang, key) {
  const own = CATALOGS[lang]?.[key];
  return own !== undefined ? own : en[key];
}

// The text for key with {name} placeholders filled in. A plural entry picks its form by
// params.count. Numbers given as parameters are formatted for the language; a parameter
// that is a function of the language (a translated name) is asked for it.
export function t(key, params = {}, lang = language.value) {
  let text = lookup(lang, key);
  if (text === undefined) return key;
  if (typeof text === 'object') {
    text = text[pluralCategory(lang, params.count ?? 0)] ?? text.other;
  }
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    if (!(name in params)) return whole;
    const v = params[name];
    if (typeof v === 'number') return formatNumber(v, lang);
    return typeof v === 'function' ? v(lang) : String(v);
  });
}

// A text kept as its key and parameters, so that it is worded in whatever language is
// current when it is shown: a result that stays on screen follows a language switch.
export function message(key, params = {}) {
  return Object.freeze({ key, params, text: (lang = language.value) => t(key, params, lang), toString() { return t(key, params); } });
}

const numberFormats = new Map();
export function numberFormat(lang, options = {}) {
  const id = lang + JSON.stringify(options);
  if (!numberFormats.has(id)) numberFormats.set(id, new Intl.NumberFormat(intlLocale(lang), options));
  return numberFormats.get(id);
}

export function formatNumber(n, lang = language.value, options = {}) {
  return numberFormat(lang, options).format(n);
}

// The placeholders a text uses, for the completeness tests.
export function placeholders(text) {
  const texts = typeof text === 'object' ? Object.values(text) : [text];
  const names = new Set();
  for (const s of texts) for (const m of s.matchAll(/\{(\w+)\}/g)) names.add(m[1]);
  return [...names].sort();
}
