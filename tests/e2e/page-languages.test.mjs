// Every language in the real window at its smallest size (960x620): no button, tab or badge
// of any view is clipped or overflows its box, and the Thai face the page ships loads for Thai
// only, without changing the face of Latin words. Screenshots of each view in the languages
// with the longest or least common texts are saved as test artifacts.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { E2E, unavailableReason, waitFor } from "./harness.mjs";

const VIEWS = ["overview", "settings", "zigbee", "firmware", "logs", "backup", "about", "batch", "fleet"];
// The views of many units open from the sidebar, the unit's views from their tabs.
const opener = (name) => ({ fleet: "#open-fleet", batch: "#open-batch" })[name] ?? `#tab-${name}`;
const SHOWN = new Set(["de", "el", "hu", "th", "uk", "fr"]);
const THAI_FACE = "QIRO Noto Sans Thai";

// The controls of the page whose text must fit: what is clipped, cut by the box that holds
// it, or pushed beyond the window, with its text.
const MEASURE = `
  const out = [];
  for (const el of document.querySelectorAll('button, [role=tab], .badge, .segmented label, select')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    const why = [];
    if (el.scrollWidth > el.clientWidth + 1) why.push('text wider than its box');
    if (el.scrollHeight > el.clientHeight + 1) why.push('text taller than its box');
    // Within a box that scrolls sideways (the fleet table) what lies beyond it is reached by
    // scrolling, not cut: only the boxes inside the scroller can clip.
    let scroller = el.parentElement;
    while (scroller && scroller !== document.body && !/auto|scroll/.test(getComputedStyle(scroller).overflowX)) scroller = scroller.parentElement;
    if (scroller === document.body) scroller = null;
    if (!scroller && (r.left < -0.5 || r.right > innerWidth + 0.5)) why.push('beyond the window');
    for (let p = el.parentElement; p && p !== document.body && p !== scroller; p = p.parentElement) {
      if (getComputedStyle(p).overflowX === 'visible') continue;
      const pr = p.getBoundingClientRect();
      if (r.left < pr.left - 0.5 || r.right > pr.right + 0.5) why.push('cut by ' + (p.id || p.className));
      break;
    }
    if (why.length) out.push((el.id || el.className || el.tagName) + ' "' + el.textContent.trim() + '": ' + why.join(', '));
  }
  return out;`;

describe("the page in every language at 960x620", { skip: unavailableReason() ?? false }, () => {
  let env;
  let wd;
  let a;

  const click = (css) => wd.clickOn(css);
  const painted = () => wd.painted();
  const choose = async (lang) => {
    await wd.execute(`const s = document.getElementById('language'); s.value = arguments[0];
      s.dispatchEvent(new Event('change', { bubbles: true }));`, [lang]);
    await waitFor(async () => (await wd.execute("return document.documentElement.lang")) === lang, { what: `the page in ${lang}` });
    // The toast of each switch would cover the views in the pictures.
    await wd.execute("for (const b of document.querySelectorAll('.toast button')) b.click()");
  };
  const thaiFace = () => wd.execute(
    "const f = [...document.fonts].find((x) => x.family.replace(/\"/g, '') === arguments[0]); return f ? f.status : 'absent'",
    [THAI_FACE]);
  const tabWidth = () => wd.execute("return document.getElementById('tab-zigbee').getBoundingClientRect().width");

  before(async () => {
    env = await E2E.start();
    a = await env.startUnit(["--hostname", "sim-a", "--log-interval", "0.3", "--peer-ip", "10.99.0.9"]);
    await env.startUnit(["--hostname", "sim-b", "--firmware-version", "1.0.0"]);
    await env.startUnit(["--hostname", "sim-c", "--recovery", "role"]);
    wd = await env.startApp();
    await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
    const rect = await wd.setWindowRect({ width: 960, height: 620 });
    assert.deepEqual([rect.width, rect.height], [960, 620]);
    await waitFor(async () => (await wd.execute("return document.querySelectorAll('#discovered li.unit').length")) === 3,
      { what: "three units in the sidebar" });
    await click(`#discovered li.unit[data-ip="${a.address}"] .unit-main`);
    await waitFor(() => wd.execute("return document.querySelector('[data-row=\"hostname\"] .row-value')?.textContent === 'sim-a'"),
      { what: "the overview of sim-a" });
    // A ticked unit fills the Zigbee view; a result fills the line beside a control.
    await click(`#discovered li.unit[data-ip="${a.address}"] input[type=checkbox]`);
    await click("#tab-settings");
    await click("#ping");
    await waitFor(() => wd.execute("return !!document.querySelector('[data-result=\"ping\"].ok')"), { what: "the ping result" });
  });

  after(async () => {
    await env?.close();
  });

  test("the Thai face loads for Thai only and leaves Latin words in their face", async () => {
    await choose("en");
    await painted();
    assert.equal(await thaiFace(), "unloaded", "not loaded for English");
    const latin = await tabWidth();
    await choose("th");
    await waitFor(async () => (await thaiFace()) === "loaded", { what: "the Thai face" });
    await painted();
    assert.equal(await wd.execute("return document.fonts.check(arguments[0], 'ภาษาไทย')", [`14px "${THAI_FACE}"`]), true);
    assert.equal(await tabWidth(), latin, "the Zigbee tab keeps its width, so its face");
  });
  test("no button, tab or badge is clipped in any view of any language", async () => {
    const problems = [];
    for (const lang of await wd.execute("return [...document.getElementById('language').options].map((o) => o.value)")) {
      await choose(lang);
      for (const name of VIEWS) {
        await click(opener(name));
        await painted();
        for (const p of await wd.execute(MEASURE)) problems.push(`${lang} ${name}: ${p}`);
        if (SHOWN.has(lang)) await env.saveScreenshot(`languages-${lang}-${name}`);
      }
    }
    assert.deepEqual(problems, []);
  });

});
