// An accessibility audit of every view with axe-core, in the real window and in Chromium:
// no serious or critical violation of the WCAG A and AA rules. And the page by keyboard, with
// real key presses: Tab goes through a view in reading order with a focus ring on every stop,
// the skip link passes the units list, a confirmation keeps the focus, closes with Esc and
// gives the focus back, the log list scrolls and pages by keys, and results and the
// connection are announced once each.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import fs from "node:fs";
import path from "node:path";

import { E2E, KEY, browserUnavailableReason, sourceDir, unavailableReason, waitFor } from "./harness.mjs";

const VIEWS = ["overview", "settings", "zigbee", "firmware", "logs", "backup", "about", "batch", "fleet"];
// The views of many units open from the sidebar, the unit's views from their tabs.
const opener = (name) => ({ fleet: "#open-fleet", batch: "#open-batch" })[name] ?? `#tab-${name}`;
const AXE = fs.readFileSync(path.join(sourceDir, "web/node_modules/axe-core/axe.min.js"), "utf8");

// Runs axe on the document once and answers "rule: target (summary)" for every serious or
// critical finding.
const AUDIT = `
  const done = arguments[arguments.length - 1];
  axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] })
    .then((r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => v.id + ': ' + n.target.join(' ') + ' (' + (n.failureSummary || '').replace(/\\s+/g, ' ').slice(0, 160) + ')'))),
      (e) => done(['axe failed: ' + e.message]));`;

// The focused element, named by its id (or its radio group, or its class), and whether it
// shows a focus ring.
const FOCUSED = `
  const e = document.activeElement;
  const cs = getComputedStyle(e);
  return { name: e.id || (e.type === 'radio' ? 'radio:' + e.name : e.className || e.tagName),
    ring: cs.boxShadow !== 'none' || (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) };`;

// The stops of the settings view in reading order: each box top to bottom, the left column
// before the right one, the maintenance actions last.
const SETTINGS_STOPS = [
  "radio:bridge-mode", "save-mode", "hostname", "save-hostname", "radio:role", "save-role", "tx-power", "save-tx-power",
  "radio:ip-mode", "net-ip", "net-netmask", "net-gateway", "net-dns", "save-network", "ping", "restart", "clear-master",
  "factory-reset",
];

for (const mode of ["window", "browser"]) {
  const skip = mode === "window" ? unavailableReason() : browserUnavailableReason();
  describe(`accessibility of every view (${mode})`, { skip: skip ?? false }, () => {
    let env;
    let wd;
    let a;
    const click = (css) => wd.clickOn(css);
    const painted = () => wd.painted();

    before(async () => {
      env = await E2E.start();
      a = await env.startUnit(["--hostname", "sim-a", "--log-interval", "0.1", "--peer-ip", "10.99.0.9"]);
      await env.startUnit(["--hostname", "sim-c", "--recovery", "role"]);
      wd = mode === "window" ? await env.startApp() : (await env.startBrowserApp({})).client;
      await wd.setTimeouts({ script: 60000, pageLoad: 30000 });
      await waitFor(async () => (await wd.execute("return document.querySelectorAll('#discovered li.unit').length")) === 2,
        { what: "two units in the sidebar" });
      await click(`#discovered li.unit[data-ip="${a.address}"] .unit-main`);
      await waitFor(() => wd.execute("return document.querySelector('[data-row=\"hostname\"] .row-value')?.textContent === 'sim-a'"),
        { what: "the overview of sim-a" });
      await wd.execute(`${AXE}; return typeof axe`);
    });

    after(async () => {
      await env?.close();
    });

    test("no view has a serious or critical violation", async () => {
      const found = [];
      for (const name of VIEWS) {
        await click(opener(name));
        await painted();
        for (const v of await wd.executeAsync(AUDIT)) found.push(`${name}: ${v}`);
      }
      assert.deepEqual(found, []);
    });

    const focused = () => wd.execute(FOCUSED);
    // Presses Tab `count` times and answers each stop.
    const tabThrough = async (count) => {
      const out = [];
      for (let i = 0; i < count; i++) {
        await wd.pressKeys(KEY.tab);
        out.push(await focused());
      }
      return out;
    };
    const announced = () => wd.execute(
      "return [...document.querySelectorAll('#announce p, #announce-alert p')].map((p) => p.textContent)");

    test("Tab goes through the settings view in reading order, each stop with a focus ring", async () => {
      await click("#tab-settings");
      await wd.execute("document.getElementById('tab-settings').focus()");
      const stops = await tabThrough(SETTINGS_STOPS.length);
      assert.deepEqual(stops.map((x) => x.name), SETTINGS_STOPS);
      assert.deepEqual(stops.filter((x) => !x.ring).map((x) => x.name), [], "stops without a focus ring");
    });

    test("from the top, the skip link comes first and takes the focus past the units to the views", async () => {
      await wd.execute("document.activeElement.blur(); window.scrollTo(0, 0)");
      await wd.execute("document.body.setAttribute('tabindex', '-1'); document.body.focus(); document.body.removeAttribute('tabindex')");
      const [first, ...rest] = await tabThrough(4);
      assert.equal(first.name, "skip-link");
      assert.equal(first.ring, true);
      // Without the link the sidebar comes first: Scan, the fleet, then the units.
      assert.deepEqual(rest.map((x) => x.name), ["scan", "open-fleet", "open-batch"]);
      assert.deepEqual(rest.filter((x) => !x.ring).map((x) => x.name), [], "stops without a focus ring");
      await wd.pressKeys([KEY.shift, KEY.tab], [KEY.shift, KEY.tab], [KEY.shift, KEY.tab]);
      assert.equal((await focused()).name, "skip-link");
      await wd.pressKeys(KEY.enter);
      assert.equal((await focused()).name, "tab-settings");
    });

    test("a confirmation takes the focus, keeps it, closes with Esc and gives the focus back", async () => {
      await click("#tab-settings");
      await wd.execute("document.getElementById('restart').focus()");
      await wd.pressKeys(KEY.enter);
      await waitFor(() => wd.execute("return !!document.getElementById('confirm-ok')"), { what: "the confirmation" });
      // The dialog moves the focus to its Cancel button once it is drawn.
      await waitFor(() => wd.execute("return !!document.activeElement.closest('[role=alertdialog]')"), { what: "the focus in the dialog" });
      const inDialog = "return !!document.activeElement.closest('[role=alertdialog]') && document.activeElement.textContent";
      const cancel = await wd.execute(inDialog);
      await wd.pressKeys(KEY.tab);
      assert.equal(await wd.execute("return document.activeElement.id"), "confirm-ok");
      await wd.pressKeys(KEY.tab);
      assert.equal(await wd.execute(inDialog), cancel, "Tab goes round inside the dialog");
      await wd.pressKeys([KEY.shift, KEY.tab]);
      assert.equal(await wd.execute("return document.activeElement.id"), "confirm-ok");
      assert.equal(await wd.execute("return document.querySelector('main').inert && document.querySelector('aside').inert"), true,
        "what is behind the dialog is out of reach");
      await wd.pressKeys(KEY.escape);
      await waitFor(async () => !(await wd.execute("return !!document.getElementById('confirm-ok')")), { what: "the dialog closed" });
      // The focus goes back once the page behind the dialog is drawn without it.
      await waitFor(async () => (await wd.execute("return document.activeElement.id")) === "restart", { what: "the focus back on Restart" });
      assert.equal(await wd.execute("return document.querySelector('main').inert"), false);
    });

    test("the connection and a result are announced, each once", async () => {
      const start = await announced();
      assert.ok(start.includes(`Connected to sim-a (${a.address}:6601)`), start.join(" / "));
      await click("#tab-settings");
      await wd.execute("document.getElementById('ping').focus()");
      await wd.pressKeys(KEY.enter);
      await waitFor(() => wd.execute("return !!document.querySelector('[data-result=\"ping\"].ok')"), { what: "the ping result" });
      const result = (await wd.execute("return document.querySelector('[data-result=\"ping\"]').textContent")).trim();
      const after = await announced();
      assert.equal(after.at(-1), result);
      assert.equal(after.filter((x) => x === result).length, 1);
      // Redraws (the log view draws each frame in which lines arrive) announce nothing more.
      await click("#tab-logs");
      const count = await wd.execute("return document.getElementById('log-count').textContent");
      await waitFor(async () => (await wd.execute("return document.getElementById('log-count').textContent")) !== count,
        { what: "the log view redrawn" });
      await painted();
      assert.deepEqual(await announced(), after);
    });

    test("the log list scrolls and pages by keys, and End follows the newest lines again", async () => {
      await click("#tab-logs");
      const list = () => wd.execute(`const l = document.querySelector('.log-list');
        return { top: l.scrollTop, bottom: l.scrollHeight - l.clientHeight, page: l.clientHeight,
          following: !document.querySelector('.log-status .linkish') }`);
      await waitFor(async () => { const l = await list(); return l.bottom > 3 * l.page; }, { what: "some pages of lines" });
      await wd.execute("document.getElementById('log-clear').focus()");
      await wd.pressKeys(KEY.tab);
      assert.deepEqual(await focused(), { name: "log-list", ring: true });
      await wd.pressKeys(KEY.pageUp);
      await waitFor(async () => { const l = await list(); return l.bottom - l.top > l.page / 2 && !l.following; },
        { what: "a page up, and the list no longer following" });
      await wd.pressKeys(KEY.home);
      await waitFor(async () => (await list()).top === 0, { what: "the first line" });
      await wd.pressKeys(KEY.down);
      await waitFor(async () => (await list()).top > 0, { what: "a line down" });
      await wd.pressKeys(KEY.end);
      await waitFor(async () => (await list()).following, { what: "the list following again" });
      // The controls stay reachable from the list: Shift+Tab goes back to the toolbar.
      await wd.pressKeys([KEY.shift, KEY.tab]);
      assert.equal((await focused()).name, "log-clear");
    });
  });
}
