// Batch firmware work in the real window (batch.test.mjs) and in the browser window in
// Chromium (batch-browser.test.mjs), inside a private network with simulated units: three
// units ticked in the sidebar take a local GBL image while the page stays connected to a
// fourth; one of them drops the connection at the third chunk. The batch panel shows each
// unit's progress and "2 of 3 updated, 1 failed", Retry failed takes only that unit, and the
// active connection is untouched throughout. In the window, closing it while a batch runs
// asks first: cancel keeps the window and the batch, confirm closes it. Screenshots at
// 960x620 of the batch in progress and of its results.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, describe, test } from "node:test";

import { E2E, browserUnavailableReason, gblImage, unavailableReason, waitFor } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// Each chunk takes a tenth of a second, so the batch is seen in progress.
const SLOW_CHUNKS = ["--delay", "ota-chunk=0.1", "--ota-version", "1.3.0"];

export function batchFlows(mode) {
  const skip = mode === "window" ? unavailableReason() : browserUnavailableReason();
  describe(`batch work (${mode})`, { skip: skip ?? false }, () => {
    let env;
    let wd;
    let units;
    let active;

    const js = (script, args = []) => wd.execute(script, args);
    const text = (css) => wd.textOf(css);
    const click = (css) => wd.clickOn(css);
    const tick = (u) => click(`#discovered li.unit[data-ip="${u.address}"] input.select`);
    const states = () => js("return [...document.querySelectorAll('#batch-results tbody tr')].map((r) => r.dataset.state)");
    const summary = async () => ((await text("#batch-summary")) ?? "").trim();
    const confirmShown = () => text("#confirm-ok");
    const shot = async (name) => {
      await wd.painted();
      return env.saveScreenshot(mode === "window" ? `batch-${name}` : `batch-browser-${name}`);
    };
    const activeUntouched = async () => {
      assert.equal(await text("#unit-title"), "sim-d", "the page still shows the unit it is connected to");
      assert.equal(await js("return document.querySelector('.badge.err') === null"), true, "no lost connection");
    };

    afterEach(async (t) => {
      if (t.passed === false || t.error) await shot(`failed-${t.name.slice(0, 40).replace(/\W+/g, "-")}`).catch(() => {});
    });

    before(async () => {
      env = await E2E.start();
      units = [
        await env.startUnit(["--hostname", "sim-a", ...SLOW_CHUNKS]),
        await env.startUnit(["--hostname", "sim-b", "--drop-at", "chunk:3", ...SLOW_CHUNKS]),
        await env.startUnit(["--hostname", "sim-c", ...SLOW_CHUNKS]),
      ];
      active = await env.startUnit(["--hostname", "sim-d"]);
      if (mode === "window") wd = await env.startApp();
      else ({ client: wd } = await env.startBrowserApp());
      await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
      const rect = await wd.setWindowRect({ width: 960, height: 620 });
      if (mode === "window") assert.deepEqual([rect.width, rect.height], [960, 620]);
    });

    after(async () => {
      await env?.close();
    });

    test("three ticked units take a local image; one fails; the connected unit is left alone", async () => {
      await waitFor(() => js(`return document.querySelectorAll('#discovered li.unit').length >= 4`), { what: "the four units" });
      await click(`#discovered li.unit[data-ip="${active.address}"] .unit-main`);
      await waitFor(async () => (await text("#unit-title")) === "sim-d", { what: "the connection to sim-d" });
      for (const u of units) await tick(u);
      await click("#open-batch");
      await waitFor(async () => (await text("#batch-selected")) === "Selected units: 3", { what: "three units in the batch" });

      const file = path.join(env.dir, "batch-1.3.0.gbl");
      fs.writeFileSync(file, gblImage("KEVA-MG24", 40 * 1024)); // 40 chunks
      await click('input[name="batch-source"][value="local"]');
      await click("#batch-choose-file");
      await env.chooseFile(wd, mode, "firmware image", file);
      await waitFor(async () => (await text("#batch-file-name")) === "batch-1.3.0.gbl", { what: "the chosen image" });
      await js(`const s = document.getElementById('batch-parallel'); s.value = '3';
        s.dispatchEvent(new Event('change', { bubbles: true }));`);
      await click("#batch-start");
      await waitFor(confirmShown, { what: "the confirmation" });
      await click("#confirm-ok");

      // Each unit shows its own stage; the ones in transfer their percentage and a bar.
      await waitFor(async () => {
        const rows = await js(`return [...document.querySelectorAll('#batch-results tbody tr')].map((r) =>
          [r.dataset.state, r.cells[2].textContent.trim(), !!r.querySelector('.progress .bar')])`);
        return rows.length === 3 && rows.filter(([s, stage, bar]) => s === "running" && /^Transferring \d+\s?%$/.test(stage) && bar).length >= 2;
      }, { what: "two units in transfer at once", timeoutMs: 40000 });
      assert.match(await summary(), /^Running · /);
      await shot("progress-960");
      await activeUntouched();

      await waitFor(async () => /^2 of 3 updated, 1 failed$/.test(await summary()), { what: "the batch's end", timeoutMs: 90000 });
      assert.deepEqual(await states(), ["updated", "failed", "updated"]);
      const failedRow = await js("return document.querySelector('#batch-results tr[data-state=failed]').textContent");
      assert.match(failedRow, /sim-b/);
      assert.match(failedRow, /\[Error \d+\]/);
      assert.equal(await text("#batch-retry"), "Retry failed (1)");
      await js("document.getElementById('batch-summary').scrollIntoView()");
      await shot("results-960");
      await activeUntouched();
    });

    test("Retry failed runs the batch again on the failed unit only", async () => {
      await click("#batch-retry");
      await waitFor(async () => (await states()).length === 1, { what: "a batch of one" });
      assert.match(await js("return document.querySelector('#batch-results tbody').textContent"), /sim-b/);
      // The unit drops every transfer at its third chunk, so it fails again.
      await waitFor(async () => (await summary()) === "0 of 1 updated, 1 failed", { what: "the retry's end", timeoutMs: 60000 });
      await activeUntouched();
    });

    if (mode !== "window") return;

    test("closing the window while a batch runs asks first: cancel keeps both, confirm closes", async () => {
      // A unit whose chunks take two seconds each holds the batch running for minutes.
      const slow = await env.startUnit(["--hostname", "sim-e", "--delay", "ota-chunk=2"]);
      await click("#scan");
      await waitFor(() => js(`return !!document.querySelector('#discovered li.unit[data-ip="${slow.address}"]')`), { what: "sim-e listed" });
      for (const u of units) await tick(u);
      await tick(slow);
      await waitFor(async () => (await text("#batch-selected")) === "Selected units: 1", { what: "sim-e alone in the batch" });
      await click("#batch-start");
      await waitFor(confirmShown, { what: "the confirmation" });
      await click("#confirm-ok");
      await waitFor(async () => (await states())[0] === "running", { what: "the slow batch running" });

      const id = env.x(["xdotool", "search", "--onlyvisible", "--name", "^QIRO Config$"]).trim().split("\n")[0];
      assert.ok(id, "the window's X id");
      const askToClose = () => env.x([path.join(here, "close-window.py"), id]);
      askToClose();
      await waitFor(async () => (await text("#confirm-title")) === "Close the window?",
        { what: "the page's question" });
      assert.match(await js("return document.body.innerText"), /A batch update is running; units not finished yet: 1\./);
      await shot("close-question-960");
      await click(".dialog-actions button:not(#confirm-ok)");
      await waitFor(async () => !(await confirmShown()), { what: "the question gone" });
      assert.equal(env.windowShown(id), true, "cancelled: the window stays");
      assert.equal(await js("return document.querySelector('#batch-results tbody tr').dataset.state"), "running", "and so does the batch");
      assert.equal(env.appExitStatus(), null);

      // Asked again in a long language, which the dialog fits at 960x620.
      await js("const s = document.getElementById('language'); s.value = 'hu'; s.dispatchEvent(new Event('change', { bubbles: true }));");
      await waitFor(async () => (await text("#open-batch"))?.startsWith("Csoport"), { what: "the page in Hungarian" });
      askToClose();
      await waitFor(async () => (await text("#confirm-title")) === "Bezárja az ablakot?", { what: "the question in Hungarian" });
      await shot("close-question-960-hu");
      // The page's answer closes the window and so ends the application; the session goes with it.
      await js("document.getElementById('confirm-ok').click()").catch(() => {});
      await waitFor(() => env.appExitStatus() !== null, { what: "the application's exit" });
      assert.equal(env.appExitStatus(), "0");
    });
  });
}
