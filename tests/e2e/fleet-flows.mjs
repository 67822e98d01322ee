// The fleet table with 30 simulated units (five simulators announcing six units each, inside
// a private network), in the real window (fleet.test.mjs) and in the browser window in
// Chromium (fleet-browser.test.mjs): the table after the start-up scan, sorted, filtered by
// text and by a facet, a click and a shift-click range that the Zigbee actions then act on,
// and a simulator that stops announcing, whose units stay listed as not seen since their
// last answer, with the selection kept. Screenshots at 960x620 in English and Hungarian.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { E2E, KEY, browserUnavailableReason, unavailableReason, waitFor } from "./harness.mjs";

const SIMS = 5;
const PER_SIM = 6;
// Simulator k announces 10.123.k.1 to 10.123.k.6, named fleet-k, fleet-k-1, ... fleet-k-5.
const simArgs = (k) => [
  "--hostname", `fleet-${k}`, "--ip", `10.123.${k}.1`, "--mac", `02:51:00:00:${(k + 1).toString(16).padStart(2, "0")}:00`,
  "--announce-units", String(PER_SIM),
  ...(k % 2 ? ["--model", "MG26"] : []),
  ...(k === 1 ? ["--mode", "CLIENT", "--master-ip", "10.123.0.1", "--role", "ROUTER"] : []),
  ...(k === 2 ? ["--firmware-version", "1.0.0"] : []),
  ...(k === 3 ? ["--recovery", "role"] : []),
];

export function fleetFlows(mode) {
  const skip = mode === "window" ? unavailableReason() : browserUnavailableReason();
  describe(`fleet table (${mode})`, { skip: skip ?? false }, () => {
    let env;
    let wd;
    let downloads;
    const sims = [];

    const js = (script, args = []) => wd.execute(script, args);
    const text = (css) => wd.textOf(css);
    const click = (css) => wd.clickOn(css);
    const type = (css, value) => wd.typeInto(css, value);
    // The rows drawn, in the order shown: [key, hostname, last seen].
    const rows = () => js(`return [...document.querySelectorAll('#fleet-table .fleet-row')].map((r) => [
      r.dataset.key, r.querySelector('.col-hostname').textContent.trim(), r.querySelector('.col-last_seen').textContent.trim()])`);
    const count = () => text("#fleet-count");
    const clickRow = (key, shift) => js(
      `document.querySelector('.fleet-row[data-key="' + arguments[0] + '"] .col-model')
         .dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: arguments[1] }))`, [key, shift]);
    const shot = async (name) => {
      await wd.painted();
      return env.saveScreenshot(mode === "window" ? `fleet-${name}` : `fleet-browser-${name}`);
    };

    afterEach(async (t) => {
      if (t.passed === false || t.error) await shot(`failed-${t.name.slice(0, 40).replace(/\W+/g, "-")}`).catch(() => {});
    });

    before(async () => {
      env = await E2E.start();
      for (let k = 0; k < SIMS; k++) sims.push(await env.startUnit(simArgs(k)));
      if (mode === "window") wd = await env.startApp();
      else {
        downloads = fs.mkdtempSync(path.join(env.dir, "downloads-"));
        ({ client: wd } = await env.startBrowserApp({ downloadDir: downloads }));
      }
      await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
    });

    after(async () => {
      await env?.close();
    });

    test("the start-up scan fills the table with every announced unit", async () => {
      await waitFor(async () => /^Shown: 30 of 30/.test((await count()) ?? ""), { what: "30 units in the table" });
      // The rows in view are drawn once the table's body has measured its scroller, which may
      // be a frame after the count.
      let shown = [];
      await waitFor(async () => (shown = await rows()).length > 0, { what: "the rows in view drawn" });
      assert.ok(shown.length <= 30);
      assert.deepEqual(shown[0].slice(0, 2), ["10.123.0.1:6601", "fleet-0"], "address order at first");
      const cells = await js(`return [...document.querySelectorAll('.fleet-row[data-key="10.123.1.1:6601"] .cell')].map((c) => c.textContent.trim())`);
      assert.deepEqual(cells.slice(1, 6), ["fleet-1", "10.123.1.1", "QIRO Mg26", "1.2.0", "Remote"]);
      assert.match(await text('.fleet-row[data-key="10.123.2.3:6601"] .col-fw_version'), /1\.0\.0\s*Update required/);
      assert.match(await text('.fleet-row[data-key="10.123.3.1:6601"] .col-recovery'), /Recovery/);
    });

    test("a click on a column header sorts by it, a second one turns the order round", async () => {
      await click('[data-sort="hostname"]');
      await click('[data-sort="hostname"]');
      await waitFor(async () => (await rows())[0]?.[1] === "fleet-4-5", { what: "hostnames downwards" });
      assert.equal(await js("return document.querySelector('[data-sort=\"hostname\"]').parentElement.getAttribute('aria-sort')"), "descending");
      await click('[data-sort="ip"]');
      await waitFor(async () => (await rows())[0]?.[1] === "fleet-0", { what: "address order again" });
    });

    test("the text filter and a facet narrow the table", async () => {
      await type("#fleet-filter", "fleet-2");
      await waitFor(async () => /^Shown: 6 of 30/.test(await count()), { what: "six units of fleet-2" });
      await waitFor(async () => (await rows()).every(([key]) => key.startsWith("10.123.2.")), { what: "only fleet-2 rows drawn" });
      await type("#fleet-filter", "");
      await js("document.querySelector('.facet[data-facet=\"recovery\"]').open = true");
      await click('.facet[data-facet="recovery"] input[data-value="yes"]');
      await js("document.querySelector('.facet[data-facet=\"recovery\"]').open = false");
      await waitFor(async () => /^Shown: 6 of 30/.test(await count()), { what: "the six units in recovery" });
      await waitFor(async () => (await rows()).every(([key]) => key.startsWith("10.123.3.")), { what: "only the rows in recovery drawn" });
      await click("#fleet-clear");
      await waitFor(async () => /^Shown: 30 of 30/.test(await count()), { what: "every unit again" });
    });

    test("the shown rows export as CSV through the save dialog", async () => {
      await type("#fleet-filter", "fleet-2");
      await waitFor(async () => /^Shown: 6 of 30/.test(await count()), { what: "six units of fleet-2" });
      await click("#fleet-export");
      let saved;
      if (mode === "window") {
        const target = path.join(env.dir, "fleet.csv");
        await env.focusDialog("Export the fleet table");
        await env.typePath(target, "ctrl+a");
        saved = await waitFor(() => fs.existsSync(target) && fs.readFileSync(target, "utf8"), { what: "the saved file" });
      } else {
        // The download is complete when the page's name appears.
        saved = await waitFor(() => {
          const done = fs.readdirSync(downloads).filter((f) => /^qiro-fleet-\d{8}-\d{6}\.csv$/.test(f));
          return done.length === 1 && fs.readFileSync(path.join(downloads, done[0]), "utf8");
        }, { what: "the download under the page's name" });
      }
      const lines = saved.split("\r\n");
      assert.equal(lines[0], "Hostname,Address,Model,Firmware,Mode,Master IP,Zigbee role,Network,Tunnel peers,Recovery,Last seen");
      assert.deepEqual(lines.slice(1, -1).map((l) => l.split(",")[0]), ["fleet-2", "fleet-2-1", "fleet-2-2", "fleet-2-3", "fleet-2-4", "fleet-2-5"]);
      assert.match(lines[1], /^fleet-2,10\.123\.2\.1,QIRO Mg24,1\.0\.0 \(Update required\),Master,/);
      assert.equal(lines.at(-1), "", "every line ends in CRLF");
      await type("#fleet-filter", "");
      await waitFor(async () => /^Shown: 30 of 30/.test(await count()), { what: "every unit again" });
    });

    test("a click and a shift-click select a range, which the Zigbee actions act on", async () => {
      await clickRow("10.123.0.2:6601", false);
      await clickRow("10.123.0.6:6601", true);
      await waitFor(async () => /Selected: 5$/.test(await count()), { what: "five selected" });
      const selected = await js("return [...document.querySelectorAll('.fleet-row.selected')].map((r) => r.dataset.key)");
      assert.deepEqual(selected, ["10.123.0.2", "10.123.0.3", "10.123.0.4", "10.123.0.5", "10.123.0.6"].map((a) => `${a}:6601`));
      assert.equal(await text(".sidebar-foot"), "5 units selected for Zigbee actions");
      assert.equal((await text("#open-batch .count")).trim(), "5");
      // The same selection is what a Zigbee run would act on.
      const targets = await js("return [...document.querySelectorAll('#discovered input.select:checked')].length");
      assert.equal(targets, 5);
    });

    test("units that stop announcing stay listed as not seen since, and the selection stays", async () => {
      // A unit of the silent simulator in the selection too.
      await type("#fleet-filter", "10.123.4.");
      await waitFor(async () => /^Shown: 6 of 30/.test(await count()), { what: "the units of the fifth simulator" });
      await clickRow("10.123.4.1:6601", false);
      sims[4].process.kill("SIGKILL");
      await click("#scan");
      await waitFor(async () => /Not seen since/.test((await text('.fleet-row[data-key="10.123.4.1:6601"] .col-last_seen')) ?? ""),
        { what: "the silent units marked", timeoutMs: 40000 });
      assert.deepEqual(await js("return [...document.querySelectorAll('.fleet-row.stale')].length"), 6);
      await type("#fleet-filter", "");
      await waitFor(async () => /^Shown: 30 of 30 · Selected: 6$/.test(await count()), { what: "all 30 listed, 6 selected" });
      const marks = await js("return [...document.querySelectorAll('.fleet-row.stale')].map((r) => r.dataset.key)");
      assert.ok(marks.every((k) => k.startsWith("10.123.4.")), marks.join());
      await js("document.querySelector('.facet[data-facet=\"stale\"]').open = true");
      await click('.facet[data-facet="stale"] input[data-value="yes"]');
      await js("document.querySelector('.facet[data-facet=\"stale\"]').open = false");
      await waitFor(async () => /^Shown: 6 of 30/.test(await count()), { what: "the six silent units" });
      await waitFor(async () => (await rows()).every(([key, , seen]) => key.startsWith("10.123.4.") && /^Not seen since /.test(seen)),
        { what: "only the silent units drawn, marked not seen" });
      await click("#fleet-clear");
      await waitFor(async () => /^Shown: 30 of 30/.test(await count()), { what: "every unit again" });
    });

    test("a refresh while the pointer is over the table moves no row; leaving it puts the new unit in its place", async () => {
      const before = (await rows()).map(([key]) => key);
      await js("document.getElementById('fleet-table').dispatchEvent(new MouseEvent('mouseenter'))");
      // A unit that sorts between the first simulator's units and the second's.
      sims.push(await env.startUnit(["--hostname", "fleet-new", "--ip", "10.123.0.9", "--mac", "02:51:00:00:09:00"]));
      await click("#scan");
      await waitFor(async () => /^Shown: 31 of 31/.test(await count()), { what: "the new unit", timeoutMs: 40000 });
      const during = (await rows()).map(([key]) => key);
      assert.deepEqual(during.slice(0, before.length), before, "every row where it was");
      await js("document.getElementById('fleet-table').scrollTop = 1e6");
      await waitFor(async () => (await rows()).at(-1)[0] === "10.123.0.9:6601", { what: "the new unit last" });
      assert.deepEqual((await rows()).slice(-2).map(([key]) => key), ["10.123.4.6:6601", "10.123.0.9:6601"]);
      await js("document.getElementById('fleet-table').dispatchEvent(new MouseEvent('mouseleave'))");
      await js("document.getElementById('fleet-table').scrollTop = 0");
      await waitFor(async () => (await rows())[6]?.[0] === "10.123.0.9:6601", { what: "the new unit in address order" });
    });

    test("Up and Down move the keyboard's row, Space ticks it, Enter connects and marks the connected row", async () => {
      // A unit that answers on the address it announces, to connect to.
      const unit = await env.startUnit(["--hostname", "kbd-unit"]);
      sims.push(unit);
      const key = `${unit.address}:6601`;
      await click("#scan");
      await waitFor(async () => /^Shown: 32 of 32/.test(await count()), { what: "the new unit listed", timeoutMs: 40000 });
      await click("#fleet-select-none");
      await js("const t = document.getElementById('fleet-table'); t.scrollTop = 0; t.focus()");
      const focused = () => js("return document.querySelector('#fleet-table .fleet-row.focus')?.dataset.key ?? null");
      const shown = await js("return [...document.querySelectorAll('#fleet-table .fleet-row')].map((r) => r.dataset.key)");
      await wd.pressKeys(KEY.home, KEY.down, KEY.down, KEY.up);
      await waitFor(async () => (await focused()) === shown[1], { what: "the focus on the second row" });
      assert.equal(await js("return document.getElementById('fleet-table').getAttribute('aria-activedescendant')"), "fleet-focus-row");
      await wd.pressKeys(" ");
      await waitFor(async () => /Selected: 1$/.test(await count()), { what: "the focus row ticked" });
      assert.deepEqual(await js("return [...document.querySelectorAll('.fleet-row.selected')].map((r) => r.dataset.key)"), [shown[1]]);
      await wd.pressKeys(" ");
      await waitFor(async () => /Selected: 0$/.test(await count()), { what: "the focus row ticked off" });
      // End: the last row.
      await wd.pressKeys(KEY.end);
      await waitFor(async () => (await focused()) !== null && (await js("return document.querySelector('#fleet-table .fleet-row:last-child').classList.contains('focus')")),
        { what: "the focus on the last row" });
      await type("#fleet-filter", "kbd-unit");
      await waitFor(async () => /^Shown: 1 of 32/.test(await count()), { what: "the new unit alone" });
      await js("document.getElementById('fleet-table').focus()");
      await wd.pressKeys(KEY.down, KEY.enter);
      await waitFor(async () => (await js("return document.getElementById('disconnect') !== null")), { what: "connected to the new unit", timeoutMs: 20000 });
      await click("#open-fleet");
      await waitFor(async () => (await js("return [...document.querySelectorAll('.fleet-row.connected')].map((r) => r.dataset.key).join()")) === key,
        { what: "the connected unit's row marked" });
      assert.equal(await js("return document.querySelector('.fleet-row.connected').getAttribute('aria-current')"), "true");
      await shot("keyboard-connected");
      await click("#disconnect");
      await waitFor(async () => (await js("return document.querySelectorAll('.fleet-row.connected').length")) === 0, { what: "no row marked after the disconnect" });
      await type("#fleet-filter", "");
      await waitFor(async () => /^Shown: 32 of 32/.test(await count()), { what: "every unit again" });
    });

    test("the table at 960x620 in English and Hungarian", async () => {
      const rect = await wd.setWindowRect({ width: 960, height: 620 });
      if (mode === "window") assert.deepEqual([rect.width, rect.height], [960, 620]);
      await js("document.getElementById('fleet-table').scrollTop = 24 * 34");
      await shot("960-en");
      await js("document.getElementById('fleet-table').scrollLeft = 1e6");
      await shot("960-en-right");
      await js("document.getElementById('fleet-table').scrollLeft = 0");
      await js("const s = document.getElementById('language'); s.value = 'hu'; s.dispatchEvent(new Event('change', { bubbles: true }));");
      await waitFor(async () => (await text("#open-fleet"))?.startsWith("Eszközpark"), { what: "the page in Hungarian" });
      await shot("960-hu");
      assert.equal(await js("return document.documentElement.scrollWidth <= window.innerWidth"), true, "no sideways scrolling of the page");
    });
  });
}
