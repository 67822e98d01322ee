// The real application window, driven through WebKitWebDriver inside a private network with
// a simulated unit: window parameters, the page it loads, the start-up script on every load,
// calls through the script bridge, notifications, the file dialog and the navigation lock.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { E2E, artifactsDir, sourceDir, unavailableReason, waitFor } from "./harness.mjs";

const skip = unavailableReason();

describe("desktop window", { skip: skip ?? false }, () => {
  let env;
  let wd;
  let unit;

  const probes = () => (unit.requests().match(/discovery probe from/g) || []).length;

  before(async () => {
    env = await E2E.start();
    unit = await env.startUnit(["--log-interval", "0.2", "--hostname", "sim-a"]);
    wd = await env.startApp({ args: ["--debug"] });
    await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
  });

  after(async () => {
    await env?.close();
  });

  test("opens a window titled QIRO Config at 1240x840 that keeps its minimum size", async () => {
    const tree = env.x(["xwininfo", "-root", "-tree"]);
    assert.match(tree, /"QIRO Config"/);
    const rect = await wd.windowRect();
    assert.equal(rect.width, 1240);
    assert.equal(rect.height, 840);
    const shrunk = await wd.setWindowRect({ width: 700, height: 400 });
    assert.equal(shrunk.width, 960);
    assert.equal(shrunk.height, 620);
    await wd.setWindowRect({ width: 1240, height: 840 });
  });

  test("shows the page of the source tree and runs the start-up script on each load", async () => {
    const url = await wd.url();
    assert.equal(decodeURIComponent(new URL(url).pathname), path.join(sourceDir, "web", "index.html"));
    const fns = await wd.execute("return [typeof window.startApp, typeof window.scanDevices]");
    assert.deepEqual(fns, ["function", "function"]);
    // Each start-up script ends in a scan; the unit sees its probe.
    await waitFor(() => probes() >= 1, { what: "the first scan's probe" });
    const before = probes();
    await wd.refresh();
    await waitFor(() => probes() > before, { what: "the scan after a reload" });
  });

  test("answers calls through the script bridge, and refuses arguments it cannot convert", async () => {
    const info = await wd.callBridge("get_app_info");
    assert.ok(info.ok, info.error);
    assert.equal(info.value.proto_version, "0.9.5");
    assert.equal(info.value.min_firmware_version, "1.0.1");

    const connected = await wd.callBridge("connect_bridge", unit.address, unit.port);
    assert.ok(connected.ok, connected.error);
    assert.equal(connected.value.success, true, JSON.stringify(connected.value));
    assert.equal(connected.value.status.hostname, "sim-a");

    const wrong = await wd.callBridge("connect_bridge", 42, "not a port");
    assert.equal(wrong.ok, false);
    assert.match(wrong.error, /Invalid params for connect_bridge/);
    // A message nested far deeper than any call is refused, and the window serves on.
    const deep = await wd.executeAsync(`
      const done = arguments[0];
      let v = 0;
      for (let i = 0; i < 5000; i++) v = [v];
      Promise.resolve().then(() => window.qiroBridge.get_app_info(v))
        .then(() => done("answered"), (e) => done(String(e.message)));`);
    assert.match(deep, /A call must be an object/);
    assert.equal((await wd.callBridge("get_app_info")).ok, true);
    const unknown = await wd.executeAsync(
      "const done = arguments[0]; done(typeof window.qiroBridge.no_such_operation)");
    assert.equal(unknown, "undefined");
  });

  test("delivers the unit's log lines to onLogMessage", async () => {
    await wd.execute(`
      window.__seen = [];
      const original = window.onLogMessage;
      window.onLogMessage = (m) => { window.__seen.push(m); if (original) original(m); };`);
    const seen = await waitFor(
      () => wd.execute("return window.__seen.length ? window.__seen : null"),
      { what: "a log line" });
    assert.equal(typeof seen[0].text, "string");
    assert.ok(Math.abs(seen[0].timestamp - Date.now() / 1000) < 60);
  });

  test("opens the file dialog and answers cancelled when the user cancels it", async () => {
    const pending = wd.callBridge("select_local_firmware_file");
    await env.focusDialog("Open firmware image");
    env.x(["xdotool", "key", "Escape"]);
    const result = await pending;
    assert.ok(result.ok, result.error);
    assert.equal(result.value.success, false);
    assert.equal(result.value.cancelled, true, JSON.stringify(result.value));
  });

  test("copies text to the desktop clipboard", async () => {
    const text = "unit log \u00e9\u4e2d \"quoted\"";
    const copied = await wd.callBridge("copy_to_clipboard", text);
    assert.ok(copied.ok, copied.error);
    assert.deepEqual(copied.value, { success: true });
    assert.equal(env.x(["xclip", "-o", "-selection", "clipboard"]), text);
  });

  test("the log view copies its whole buffer of 20,000 lines to the desktop clipboard", async () => {
    await waitFor(() => wd.execute("return typeof window.onLogMessage === 'function' && !!document.querySelector('#tab-logs')"),
      { what: "the page to start" });
    await wd.execute(`document.querySelector('#tab-logs').click();
      for (let i = 0; i < 20000; i++) window.onLogMessage({ text: 'copied line ' + i + ' ' + 'x'.repeat(80), timestamp: 1797820800 + i / 1000 });`);
    // Copy takes the lines the view shows; during a flood the view catches up at its next frame.
    await waitFor(async () => /^20,000 lines shown/.test((await wd.execute(
      "const e = document.getElementById('log-count'); return e ? e.textContent : ''")) ?? ""), { what: "all 20,000 lines shown" });
    await wd.execute("document.getElementById('log-copy').click()");
    const copied = await waitFor(() => {
      const text = execFileSync("xclip", ["-o", "-selection", "clipboard"], {
        encoding: "utf8", env: { ...process.env, DISPLAY: env.display }, maxBuffer: 64 * 1024 * 1024,
      });
      return text.includes("copied line 19999 ") && text;
    }, { what: "the log on the clipboard" });
    const lines = copied.split("\n");
    assert.equal(lines.length, 20000);
    assert.match(lines.at(-1), /^\S+ {2}(copied line 19999 x{80}|\[I\] heartbeat.*)$/);
  });

  // The page offers `text` as a download named `name`, as a Blob link.
  const offerDownload = (text, name) => wd.execute(`
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([arguments[0]], { type: "text/plain" }));
    a.download = arguments[1];
    document.body.append(a);
    a.click();
    a.remove();`, [text, name]);

  test("saves what the page offers for download where the user chooses", async () => {
    const target = path.join(env.dir, "saved-log.txt");
    await offerDownload("line one\nline two\n", "qiro-log.txt");
    await env.focusDialog("Save file");
    // The name field has the focus and takes a whole path.
    await env.typePath(target, "ctrl+a");
    const saved = await waitFor(() => fs.existsSync(target) && fs.readFileSync(target, "utf8"),
      { what: "the saved file" });
    assert.equal(saved, "line one\nline two\n");
    assert.equal(decodeURIComponent(new URL(await wd.url()).pathname), path.join(sourceDir, "web", "index.html"));
  });

  test("the save dialog takes the page's title, writes the chosen file and titles later downloads", async () => {
    const target = path.join(env.dir, "gespeichert.csv");
    // Before the dialog chose it, the file may not be written.
    const early = await wd.callBridge("write_text_file", target, "x");
    assert.ok(early.ok, early.error);
    assert.equal(early.value.error, `[Error 509] Not a file chosen in the save dialog: ${target}`);
    const pending = wd.callBridge("save_file_dialog", "einheiten.csv", ["CSV (*.csv)"], "Datei speichern");
    await env.focusDialog("Datei speichern");
    fs.mkdirSync(artifactsDir, { recursive: true });
    env.x(["import", "-window", "root", path.join(artifactsDir, "save-dialog-de.png")]);
    await env.typePath(target, "ctrl+a");
    const chosen = await pending;
    assert.ok(chosen.ok, chosen.error);
    assert.deepEqual(chosen.value, { success: true, file_path: target, file_name: "gespeichert.csv" });
    const written = await wd.callBridge("write_text_file", target, "name,address\nk\u00fcche,10.0.0.7\n");
    assert.ok(written.ok, written.error);
    assert.equal(written.value.success, true, JSON.stringify(written.value));
    assert.equal(fs.readFileSync(target, "utf8"), "name,address\nk\u00fcche,10.0.0.7\n");

    // The dialog of a download the page starts has the title the page gave last.
    await offerDownload("x", "x.txt");
    await env.focusDialog("Datei speichern");
    env.x(["xdotool", "key", "Escape"]);
  });

  test("refuses to leave the page", async () => {
    const page = await wd.url();
    // The app (run with --debug) logs each navigation it refuses; the driver passes that on.
    const refused = (uri) => fs.readFileSync(env.driver.logFile, "utf8").includes(`Refused navigation to ${uri}`);
    // A refused navigation never loads: its command ends on the page-load timeout, which is
    // short here only because what follows waits on the refusal itself.
    await wd.setTimeouts({ pageLoad: 1000 });
    await wd.navigate("file:///etc/hostname").catch(() => {});
    await wd.setTimeouts({ pageLoad: 30000 });
    await wd.execute("window.location.href = 'data:text/html,<p>elsewhere</p>'");
    await waitFor(() => refused("file:///etc/hostname") && refused("data:text/html,<p>elsewhere</p>"),
      { what: "both navigations refused" });
    assert.equal(await wd.url(), page);
    assert.equal(await wd.execute("return typeof window.qiroBridge.get_app_info"), "function");
  });

  test("a call still running when the page reloads is answered into nothing, and calls go on", async () => {
    const silent = await env.startUnit(["--silent", "status", "--hostname", "sim-silent"]);
    await wd.execute(
      "window.qiroBridge.connect_bridge(arguments[0], arguments[1], 1.0).then(() => {}, () => {})",
      [silent.address, silent.port]);
    await wd.refresh();
    // The call gives up after its 1 s and closes its connection; its answer then goes to a
    // page that is no longer there.
    await waitFor(() => /connection from \S+ closed/.test(silent.requests()), { what: "the call to give up" });
    const info = await wd.callBridge("get_app_info");
    assert.ok(info.ok, info.error);
    assert.equal(info.value.proto_version, "0.9.5");
  });

  test("saves a screenshot of the window", async () => {
    const file = await env.saveScreenshot("window");
    assert.ok(fs.statSync(file).size > 1000);
  });

  test("closing the window while a unit floods its log ends the app at once and cleanly", async () => {
    const flood = await env.startUnit(["--log-interval", "0.001", "--hostname", "sim-flood"]);
    await wd.execute(`
      window.__floodLines = 0;
      const original = window.onLogMessage;
      window.onLogMessage = (m) => { window.__floodLines++; if (original) original(m); };`);
    const connected = await wd.callBridge("connect_bridge", flood.address, flood.port);
    assert.equal(connected.value?.success, true, JSON.stringify(connected));
    await waitFor(async () => (await wd.execute("return window.__floodLines")) >= 200, { what: "the flood in the page" });
    // The app may end before the driver has read its answer to the close; the driver then
    // answers the command it could not finish with an unknown error without a message.
    const closed = await wd.closeWindow().then((handles) => ({ handles }), (e) => ({ error: e.webdriver ?? e.message }));
    wd.sessionId = null;
    if (closed.error) {
      assert.deepEqual({ error: closed.error.error, message: closed.error.message }, { error: "unknown error", message: "" },
        JSON.stringify(closed.error));
    } else {
      assert.deepEqual(closed.handles, [], "no window is left");
    }
    // At once: the app waits at most a second for calls still running and never for the flood,
    // which does not end; the deadline is generous for a loaded machine and still ends a hang.
    const status = await waitFor(() => env.appExitStatus(), { what: "the app to end" });
    assert.equal(status, "0", "the app's exit status");
    // Nothing is left behind: the web engine's processes end with the app.
    await waitFor(() => env.appNamespaceLeftovers().length === 0, { what: "the app's processes to end" });
    // The driver passes the app's standard error on (the app runs with --debug).
    const log = fs.readFileSync(env.driver.logFile, "utf8");
    assert.match(log, /Page: /);
    assert.doesNotMatch(log, /Segmentation fault|terminate called|AddressSanitizer|Aborted/);
  });
});
