// The libraries bundled into the page, each with its version, licence and licence text:
// [{ name, package, version, license, text }]. The build fills the list in from the
// installed packages (build.mjs); run unbundled, as by the page's own tests, it is empty.
/* global QIRO_THIRD_PARTY */
export const THIRD_PARTY = typeof QIRO_THIRD_PARTY === 'undefined' ? [] : QIRO_THIRD_PARTY;
