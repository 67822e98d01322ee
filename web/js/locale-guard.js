// WebKit reports the process locale as navigator.language. Under the C locale (as in a
// bare session or a test display) that is "C", which Intl refuses with a RangeError, and
// the plot library builds a number format from it as soon as it loads. Such a process gets
// a language tag that Intl accepts; the page's own texts follow the language setting anyway.
const nav = globalThis.navigator;
if (nav) {
  let usable = false;
  try {
    usable = Intl.NumberFormat.supportedLocalesOf([nav.language]).length > 0;
  } catch {
    usable = false;
  }
  if (!usable) Object.defineProperty(nav, 'language', { value: 'en-US', configurable: true });
}
