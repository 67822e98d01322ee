// An accessibility audit of every view with axe-core, in the real window and in Chromium:
// no serious or critical violation of the WCAG A and AA rules.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import fs from "node:fs";
import path from "node:path";

import { E2E, browserUnavailableReason, sourceDir, unavailableReason, waitFor } from "./harness.mjs";

const VIEWS = ["overview", "settings", "zigbee", "firmware", "batch", "logs", "about"];
const AXE = fs.readFileSync(path.join(sourceDir, "web/node_modules/axe-core/axe.min.js"), "utf8");

// Runs axe on the document once and answers "rule: target (summary)" for every serious or
// critical finding.
const AUDIT = `
  const done = arguments[arguments.length - 1];
  axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] })
    .then((r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => v.id + ': ' + n.target.join(' ') + ' (' + (n.failureSummary || '').replace(/\\s+/g, ' ').slice(0, 160) + ')'))),
      (e) => done(['axe failed: ' + e.message]));`;

for (const mode of ["window", "browser"]) {
  const skip = mode === "window" ? unavailableReason() : browserUnavailableReason();
  describe(`accessibility of every view (${mode})`, { skip: skip ?? false }, () => {
    let env;
    let wd;
    let a;
    const click = (css) => wd.execute("document.querySelector(arguments[0]).click()", [css]);
    const painted = () =>
      wd.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");

    before(async () => {
      env = await E2E.start();
      a = await env.startUnit(["--hostname", "sim-a", "--log-interval", "0.3", "--peer-ip", "10.99.0.9"]);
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
        await click(`#tab-${name}`);
        await painted();
        for (const v of await wd.executeAsync(AUDIT)) found.push(`${name}: ${v}`);
      }
      assert.deepEqual(found, []);
    });

    test("a confirmation takes the focus, closes with Esc and gives the focus back", async () => {
      await click("#tab-settings");
      await wd.execute("const b = document.getElementById('restart'); b.focus(); b.click();");
      await waitFor(() => wd.execute("return !!document.getElementById('confirm-ok')"), { what: "the confirmation" });
      // The dialog moves the focus to its Cancel button once it is drawn.
      await waitFor(() => wd.execute("return !!document.activeElement.closest('[role=alertdialog]')"), { what: "the focus in the dialog" });
      await wd.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
      await waitFor(async () => !(await wd.execute("return !!document.getElementById('confirm-ok')")), { what: "the dialog closed" });
      assert.equal(await wd.execute("return document.activeElement.id"), "restart");
    });
  });
}
