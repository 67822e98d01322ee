// The UI page's flows, run in the real window (WebKitWebDriver, page.test.mjs) and in the
// browser window in a real Chromium (chromedriver, page-browser.test.mjs), inside a private
// network with three simulated units (one of them in recovery and announcing a hostile hostname):
// the start-up scan, connecting, live status and telemetry, a setting read back, a Zigbee
// join with one unit failing, a backup of one unit restored on another, live logs with filter and pause, hostile text shown as text,
// a numbered error, an image for another board refused before Install, a local firmware
// update with its proof, a restart, a language that
// survives a reload, and a unit that goes away. Screenshots of each view are saved as test artifacts.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import fs from "node:fs";
import path from "node:path";

import { E2E, browserUnavailableReason, gblImage, unavailableReason, waitFor } from "./harness.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";

// mode "window": the desktop window; "browser": qiro-config --browser in Chromium.
export function pageFlows(mode) {
const skip = mode === "window" ? unavailableReason() : browserUnavailableReason();
describe(`UI page (${mode})`, { skip: skip ?? false }, () => {
  let env;
  let downloads;
  let wd;
  let a;
  let b;
  let c;

  const text = (css) => wd.textOf(css);
  const click = (css) => wd.clickOn(css);
  const type = (css, value) => wd.typeInto(css, value);
  const view = (name) => click(`#tab-${name}`);
  const row = (id) => text(`[data-row="${id}"] .row-value`);
  const unitSel = (u) => `#discovered li.unit[data-ip="${u.address}"]`;
  const confirm = async () => {
    await waitFor(() => text("#confirm-ok"), { what: "the confirmation dialog" });
    await click("#confirm-ok");
  };
  // The picture is taken once the last change is painted.
  const shot = async (name) => {
    await wd.painted();
    return env.saveScreenshot(mode === "window" ? `page-${name}` : `page-browser-${name}`);
  };

  // A failing step leaves a picture of the window behind.
  afterEach(async (t) => {
    if (!(t.passed === false || t.error)) return;
    await shot(`failed-${t.name.slice(0, 40).replace(/\W+/g, "-")}`).catch(() => {});
    // A window that went away tells why: the app's exit status and the end of its output.
    if (mode === "window") {
      const status = env.appExitStatus();
      if (status !== null) t.diagnostic(`the app ended with status ${status}`);
      try {
        t.diagnostic(`the app's last output:\n${fs.readFileSync(env.driver.logFile, "utf8").slice(-3000)}`);
      } catch { /* no output yet */ }
    }
  });

  before(async () => {
    env = await E2E.start();
    // Unit a acknowledges a transmit power change but keeps its 10 dBm, and acknowledges a
    // restart a second late (long enough for a reload of the page to start meanwhile).
    a = await env.startUnit(["--hostname", "sim-a", "--log-interval", "0.3", "--ota-version", "1.3.0", "--peer-ip", "10.99.0.9",
      "--ignore", "tx-power", "--delay", "reboot=1"]);
    b = await env.startUnit(["--hostname", "sim-b", "--firmware-version", "1.0.0"]);
    c = await env.startUnit(["--hostname", HOSTILE, "--recovery", "role"]);
    if (mode === "window") {
      wd = await env.startApp();
    } else {
      downloads = fs.mkdtempSync(path.join(env.dir, "downloads-"));
      ({ client: wd } = await env.startBrowserApp({ downloadDir: downloads }));
    }
    await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
    // A script that ran from unit text would call alert; record instead of blocking.
    await wd.execute("window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m));");
  });

  after(async () => {
    await env?.close();
  });

  test("the start-up scan lists the simulated units with their badges", async () => {
    await waitFor(async () => (await wd.execute("return document.querySelectorAll('#discovered li.unit').length")) === 3,
      { what: "three units in the sidebar" });
    assert.equal(await text(`${unitSel(a)} .unit-name`), "sim-a");
    assert.match(await text(unitSel(b)), /Update required/);
    assert.match(await text(unitSel(c)), /Recovery/);
    assert.equal(await text(`${unitSel(c)} .unit-name`), HOSTILE, "the hostile hostname, as text");
    assert.match(await wd.execute("return document.getElementById('manual-host').value"), /^10\.\d+\.0\.$/);
    await shot("sidebar");
  });

  test("connecting shows the unit's status, and its telemetry keeps refreshing", async () => {
    await click(`${unitSel(a)} .unit-main`);
    await waitFor(async () => (await row("hostname")) === "sim-a", { what: "the overview" });
    assert.equal(await row("address"), `${a.address} (DHCP)`);
    assert.equal(await row("peer"), "10.99.0.9");
    // Each refresh changes the uptime; a few of them give the plots some samples to show.
    for (let refreshes = 0; refreshes < 3; refreshes++) {
      const before = await row("uptime");
      await waitFor(async () => (await row("uptime")) !== before, { what: "a telemetry refresh" });
    }
    await waitFor(async () => (await wd.execute("return document.querySelectorAll('.plot canvas').length")) === 3,
      { what: "three plots" });
    await shot("overview");
  });

  test("a changed hostname is read back from the unit", async () => {
    await view("settings");
    await type("#hostname", "  kitchen-2  ");
    await click("#save-hostname");
    await waitFor(async () => /kitchen-2/.test((await text('[data-result="hostname"]')) ?? ""), { what: "the result" });
    assert.equal(await text('[data-result="hostname"]'), "Hostname is now “kitchen-2”");
    await waitFor(async () => (await text("#unit-title")) === "kitchen-2", { what: "the status read back" });
    await shot("settings");
  });

  test("a change the unit acknowledges but does not take is a warning beside its control", async () => {
    await type("#tx-power", "20");
    await click("#save-tx-power");
    await waitFor(async () => /20|10/.test((await text('[data-result="tx_power"]')) ?? ""), { what: "the result" });
    assert.equal(await text('[data-result="tx_power"]'), "The unit acknowledged but reports +10 dBm");
    assert.equal(await wd.execute("return document.querySelector('[data-result=\"tx_power\"]').className"), "result warn");
    assert.equal(await wd.execute("return document.getElementById('tx-power').value"), "10", "the form shows what the unit holds");
    await shot("settings-mismatch");
  });

  test("a backup of one unit restored on another reads back the same settings", async () => {
    // Unit a's backup, saved where the window's save dialog is told (the browser: a download).
    await view("backup");
    await click("#backup-unit");
    let saved;
    const today = new Date().toISOString().slice(0, 10);
    const name = `kitchen-2-${today}.json`;
    if (mode === "window") {
      const target = path.join(env.dir, name);
      await env.focusDialog("Save the configuration backup");
      await env.typePath(target, "ctrl+a");
      saved = await waitFor(() => fs.existsSync(target) && fs.readFileSync(target, "utf8"), { what: "the saved backup" });
    } else {
      saved = await waitFor(() => {
        const done = fs.readdirSync(downloads).filter((f) => f === name);
        return done.length === 1 && fs.readFileSync(path.join(downloads, done[0]), "utf8");
      }, { what: "the downloaded backup" });
    }
    const backup = JSON.parse(saved);
    assert.equal(backup.format, "qiro-unit-config");
    assert.equal(backup.config.hostname, "kitchen-2");
    const file = path.join(env.dir, `restore-${mode}.json`);
    fs.writeFileSync(file, saved);

    // Restored on unit b: the differences first, then each setting applied and read back.
    await click(`${unitSel(b)} .unit-main`);
    await waitFor(async () => (await text("#unit-title")) === "sim-b", { what: "unit b" });
    await view("backup");
    await click("#restore-choose");
    await env.chooseFile(wd, mode, "Open a configuration backup", file);
    await waitFor(() => text("#restore-differences"), { what: "the differences" });
    const settings = () => wd.execute("return [...document.querySelectorAll('#restore-differences tbody tr')].map((r) => r.dataset.setting)");
    assert.deepEqual(await settings(), ["hostname"]);
    assert.match(await text('#restore-differences tr[data-setting="hostname"]'), /sim-b.*kitchen-2/);
    await click("#restore-apply");
    await waitFor(() => text("#restore-done"), { what: "the applied restore" });
    assert.match(await text('#restore-differences tr[data-setting="hostname"]'), /kitchen-2.*kitchen-2.*Applied and read back/);
    await waitFor(async () => (await text("#unit-title")) === "kitchen-2", { what: "unit b's new name" });
    await shot("backup-restored");

    // Unit b gets its name back and unit a is connected again, for the flows that follow.
    await view("settings");
    await type("#hostname", "sim-b");
    await click("#save-hostname");
    await waitFor(async () => (await text("#unit-title")) === "sim-b", { what: "unit b renamed back" });
    await click(`${unitSel(a)} .unit-main`);
    await waitFor(async () => (await text("#unit-title")) === "kitchen-2", { what: "unit a again" });
    await view("settings");
  });

  test("a join on two units shows one result per unit by name and address, the failure with its number", async () => {
    await click(`${unitSel(a)} input.select`);
    await click(`${unitSel(c)} input.select`);
    await view("zigbee");
    assert.equal(await wd.execute("return document.querySelectorAll('#zigbee-targets li').length"), 2);
    await click("#zigbee-join");
    const rows = () => wd.execute(
      "return [...document.querySelectorAll('#zigbee-results tbody tr')].map((r) => [r.dataset.state, ...[...r.cells].map((c) => c.textContent)])");
    await waitFor(async () => {
      const now = await rows();
      return now.length === 2 && now.every(([state]) => state === "ok" || state === "err");
    }, { what: "both units' results" });
    // Unit a was renamed above: rows name each unit as it last reported itself.
    assert.deepEqual(await rows(), [
      ["ok", `kitchen-2 ${a.address}:6601`, "Done"],
      ["err", `${HOSTILE} ${c.address}:6601`,
        "[Error 307] Network steering is not supported in Recovery Mode" +
        "The unit runs its recovery firmware, which has no stored settings. Install firmware on the Firmware page first."],
    ]);
    assert.equal(await text("#zigbee-results tr.err .error-help"),
      "The unit runs its recovery firmware, which has no stored settings. Install firmware on the Firmware page first.",
      "the failure's explanation beside its numbered text");
    assert.equal(await text("#zigbee-error"), "Failed on 1 of 2 units");
    await shot("zigbee");
  });

  test("live log lines arrive with timestamps, and filter and pause work", async () => {
    await view("logs");
    const count = async () => Number(/^(\d+)/.exec((await text("#log-count")) ?? "0")[1]);
    await waitFor(async () => (await count()) > 3, { what: "log lines" });
    assert.match(await text(".log-row .log-time"), /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
    await type("#log-filter", "open for joining");
    await waitFor(async () => (await count()) === 1, { what: "the filtered line" });
    assert.match(await text(".log-row .log-text"), /Network open for joining/);
    await type("#log-filter", "heartbeat");
    await click("#log-pause");
    const frozen = await count();
    await waitFor(async () => /Paused, [1-9]/.test((await text(".log-status")) ?? ""), { what: "new lines while paused" });
    assert.equal(await count(), frozen, "the view holds still while paused");
    await click("#log-pause");
    await waitFor(async () => (await count()) > frozen, { what: "the lines after resuming" });
    await type("#log-filter", "");
    await shot("logs");
    // Saving the shown lines: the window asks where, and the file holds exactly those lines.
    await type("#log-filter", "open for joining");
    await waitFor(async () => (await count()) === 1, { what: "one line to save" });
    const shown = await wd.execute(
      "return [...document.querySelectorAll('.log-row')].map((r) => r.querySelector('.log-time').textContent + '  ' + r.querySelector('.log-text').textContent).join('\\n')");
    let saved;
    await click("#log-save");
    if (mode === "window") {
      const target = path.join(env.dir, "saved-log.txt");
      await env.focusDialog("Save file");
      await env.typePath(target, "ctrl+a");
      saved = await waitFor(() => fs.existsSync(target) && fs.readFileSync(target, "utf8"), { what: "the saved file" });
    } else {
      // The browser writes a download under names of its own (a hidden temporary file, then
      // NAME.crdownload) and gives it the page's name once it is complete: the file is done
      // when that name appears.
      saved = await waitFor(() => {
        const done = fs.readdirSync(downloads).filter((f) => /^qiro-log-\d{8}-\d{6}\.txt$/.test(f));
        return done.length === 1 && fs.readFileSync(path.join(downloads, done[0]), "utf8");
      }, { what: "the download under the page's name" });
    }
    assert.match(saved, /^\d{2}:\d{2}:\d{2}\.\d{3}  \[I\] Network open for joining for 180 s\n$/);
    assert.equal(saved.trimEnd(), shown, "the file holds the lines shown");
    await type("#log-filter", "");
  });

  test("a hostile hostname and log line are shown literally and run no script", async () => {
    await view("settings");
    await type("#hostname", HOSTILE);
    await click("#save-hostname");
    await waitFor(async () => (await text("#unit-title")) === HOSTILE, { what: "the hostile hostname read back" });
    await view("logs");
    await type("#log-filter", "Hostname set to");
    const hostileLine = `[I] Hostname set to ${HOSTILE}`;
    await waitFor(() => wd.execute(
      "return [...document.querySelectorAll('.log-row .log-text')].some((e) => e.textContent === arguments[0])", [hostileLine]),
    { what: "the hostile line" });
    assert.equal(await wd.execute("return document.querySelectorAll('img').length"), 0);
    assert.deepEqual(await wd.execute("return window.__alerts"), []);
    await type("#log-filter", "");
  });

  test("an error from the application is shown with its number", async () => {
    await type("#manual-host", b.address);
    await type("#manual-port", "6609");
    await click("#manual-connect");
    await waitFor(async () => /^\[Error 102\] Connection error: /.test((await text(".toast.err span")) ?? ""),
      { what: "the numbered error" });
    assert.equal(await text("#unit-title"), HOSTILE, "the connected unit is still shown");
  });

  // Picks a file through the window's open-file dialog (the browser window: the page's own).
  const chooseFile = async (file) => {
    await click("#choose-file");
    // The page gives the window's dialog its title in the page's language.
    await env.chooseFile(wd, mode, "Choose a firmware image", file);
    const name = path.basename(file);
    await waitFor(async () => ((await text("#chosen-file")) ?? "").startsWith(name), { what: `the chosen file ${name}` });
  };
  const installDisabled = () => wd.execute("return document.getElementById('install-local').disabled");

  test("a chosen image for another board is shown as refused before Install", async () => {
    const file = path.join(env.dir, "sim-a-mg26.gbl");
    fs.writeFileSync(file, gblImage("KEVA-MG26", 6000));
    await view("firmware");
    const rect = await wd.windowRect();
    await wd.setWindowRect({ width: 960, height: 620 });
    await chooseFile(file);
    await waitFor(() => text("#image-verdict"), { what: "the image check" });
    assert.equal(await text("#image-built-for"), "Built for KEVA-MG26");
    assert.equal(await text("#image-verdict"),
      "It does not fit this unit: the unit is a KEVA-MG24 board and refuses an image for KEVA-MG26.");
    assert.equal(await installDisabled(), true);
    await shot("firmware-mismatch-960");
    await wd.setWindowRect({ width: rect.width, height: rect.height });
  });

  test("a local firmware update runs to the end and the page shows what the unit now runs", async () => {
    const file = path.join(env.dir, "sim-a-1.3.0.gbl");
    fs.writeFileSync(file, gblImage("KEVA-MG24", 6000));
    await view("firmware");
    await chooseFile(file);
    await waitFor(() => text("#image-verdict"), { what: "the image check" });
    assert.equal(await text("#image-verdict"), "It fits this unit.");
    assert.equal(await installDisabled(), false);
    await click("#install-local");
    await confirm();
    await waitFor(() => wd.execute("return !!document.querySelector('#ota-progress [role=progressbar]')"), { what: "the progress bar" });
    await waitFor(() => text("#ota-proof"), { timeoutMs: 60000, what: "the proof after the update" });
    const proof = await text("#ota-proof");
    assert.match(proof, /Update installed/);
    assert.match(proof, /Running firmware 1\.3\.0 \(before: 1\.2\.0\)/);
    assert.match(proof, /Boot reason: \S/);
    assert.equal(await wd.execute("return document.querySelector('#ota-progress [role=progressbar]').getAttribute('aria-valuenow')"), "100");
    // The stage stays the application's own text; what it means is told beside it.
    assert.equal(await text("#ota-stage"), "Firmware verified. Device is rebooting into the new image...");
    assert.match(await text("#ota-stage-help"), /^The unit has verified the image and is restarting into it\./);
    await shot("firmware");
  });

  test("a restart ends with the unit back and its boot reason shown", async () => {
    await view("settings");
    await click("#restart");
    await confirm();
    await waitFor(async () => /The unit is back/.test((await text(".banner.ok")) ?? ""), { timeoutMs: 40000, what: "the unit back" });
    assert.match(await text(".banner.ok"), /Boot reason: Software restart\. Firmware: 1\.3\.0\./);
    await view("overview");
    assert.equal(await row("boot"), "Software restart");
  });

  test("a restart followed by a reload of the page still ends with the unit back", async () => {
    await view("settings");
    await click("#restart");
    await confirm();
    // The restart's result is published while the page reloads, or just after.
    await wd.refresh();
    await waitFor(async () => /The unit is back/.test((await text(".banner.ok")) ?? ""), { timeoutMs: 40000, what: "the unit back after the reload" });
    assert.match(await text(".banner.ok"), /Boot reason: Software restart/);
    await waitFor(async () => (await text("#unit-title")) === HOSTILE, { what: "the unit shown again" });
  });

  test("a language chosen in the page, and the connected unit, survive a reload", async () => {
    await wd.execute(
      "const s = document.getElementById('language'); s.value = 'el'; s.dispatchEvent(new Event('change', { bubbles: true }));");
    await waitFor(async () => (await wd.execute("return document.documentElement.lang")) === "el", { what: "lang el" });
    await wd.refresh();
    await waitFor(async () => (await text("#tab-overview")) === "Επισκόπηση", { what: "the page in Greek after a reload" });
    assert.equal(await wd.execute("return document.documentElement.lang"), "el");
    // The application is still connected: the reloaded page shows that unit again by itself.
    await waitFor(async () => (await text("#unit-title")) === HOSTILE, { what: "the connected unit after the reload" });
    await waitFor(() => row("hostname"), { what: "the overview in Greek" });
    await waitFor(() => text(`${unitSel(a)} .unit-main`), { what: "the scan after the reload" });
    await shot("overview-el");
    await view("about");
    await shot("about-el");
    // The smallest window the page is made for.
    const rect = await wd.setWindowRect({ width: 960, height: 620 });
    if (mode === "window") assert.deepEqual([rect.width, rect.height], [960, 620]);
    await view("settings");
    await shot("settings-960-el");
    assert.equal(await wd.execute("return document.documentElement.scrollWidth <= window.innerWidth"), true, "no sideways scrolling");
  });

  test("a unit that goes away is shown as lost at once, and the log marks the loss", async () => {
    a.process.kill("SIGKILL"); // the connected unit, renamed to the hostile name above
    await waitFor(() => wd.execute("return !!document.querySelector('.topbar .badge.err')"), { timeoutMs: 20000, what: "the lost badge" });
    assert.ok(((await text(".banner.err")) ?? "").includes(HOSTILE), "the banner names the unit");
    assert.equal(await text("#unit-title"), HOSTILE, "the unit's last values stay on show");
    assert.equal(await wd.execute("return !!document.querySelector('.content.stale')"), true, "greyed");
    await shot("lost-el");
    await view("logs");
    await type("#log-filter", "——");
    // Among the markers (where a connected unit's lines begin, losses and returns), the loss:
    // the unit was connected as sim-a and renamed since.
    await waitFor(() => wd.execute(
      "return [...document.querySelectorAll('.log-row .log-text')].some((e) => e.textContent.includes(arguments[0]))",
      [HOSTILE]), { what: "the marker line of the loss" });
  });
});
}
