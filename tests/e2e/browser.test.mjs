// The browser window in a real Chromium, driven through chromedriver inside a private network
// with simulated units: the start-up scan, a connection, a setting read back, log lines, the
// restart notification, a local firmware update through the page's upload, the token kept from
// another local server, a reload starting the page again, a tab without the token told where
// the address is, and the last tab closed ending the application.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import fs from "node:fs";
import path from "node:path";

import { E2E, browserUnavailableReason, sourceDir, waitFor } from "./harness.mjs";

const skip = browserUnavailableReason();

// A GBL image the simulator takes: an application tag naming the "DIY" product, then
// filler, a few chunks long.
function diyImage(size = 5000) {
  const image = Buffer.alloc(size, 0x5a);
  image.writeUInt32LE(0xf40a0af4, 0);
  image.writeUInt32LE(28, 4);
  image.fill(0, 8, 36);
  image.write("DIY", 8 + 12, "ascii");
  return image;
}

describe("browser window", { skip: skip ?? false }, () => {
  let env;
  let wd;
  let app;
  let url;
  let unit;
  let pageDir;

  // The test page with the page's real HTTP transport beside it.
  function makePage() {
    pageDir = path.join(env.dir, "page");
    fs.mkdirSync(pageDir);
    for (const f of ["index.html", "page.js"]) {
      fs.copyFileSync(path.join(sourceDir, "tests/e2e/browser-page", f), path.join(pageDir, f));
    }
    fs.copyFileSync(path.join(sourceDir, "web/js/transport-http.js"), path.join(pageDir, "transport-http.js"));
  }

  const record = () => wd.execute("return window.record");
  const call = (method, ...args) =>
    wd.executeAsync(
      `const [method, args, done] = arguments;
       window.call(method, ...args).then(
         (value) => done({ ok: true, value }),
         (e) => done({ ok: false, error: String(e && e.message || e) }));`,
      [method, args],
    );

  before(async () => {
    env = await E2E.start();
    unit = await env.startUnit(["--log-interval", "0.3", "--hostname", "sim-b"]);
    makePage();
    ({ client: wd, app, url } = await env.startBrowserApp({ args: ["--debug"], env: { QIRO_PAGE_DIR: pageDir } }));
    await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
  });

  after(async () => {
    await env?.close();
  });

  test("the page starts itself and its scan lists the unit", async () => {
    const r = await waitFor(
      async () => {
        const r = await record();
        return r && r.units && r.units.some((u) => u.ip === unit.address) && r;
      },
      { what: "the start-up scan to list the unit" },
    );
    assert.equal(r.startApp, 1);
    assert.equal(r.scanDevices, 1);
    // The page took the token out of the address: the address bar no longer shows it.
    const shown = new URL(await wd.url());
    assert.equal(shown.hash, "");
    assert.equal(shown.search, "");
  });

  test("connects, and a changed setting reads back from the unit", async () => {
    const connected = await call("connect_bridge", unit.address, 6601);
    assert.ok(connected.ok, connected.error);
    assert.equal(connected.value.success, true, JSON.stringify(connected.value));
    const set = await call("set_hostname", "browser-e2e");
    assert.equal(set.value?.success, true, JSON.stringify(set));
    const config = await call("get_config");
    assert.equal(config.value.config.hostname, "browser-e2e");
    // Arguments that cannot be converted are refused with the reason.
    const refused = await call("set_tx_power", "loud");
    assert.equal(refused.ok, false);
    assert.match(refused.error, /power_dbm/);
  });

  test("log lines the unit pushes reach onLogMessage", async () => {
    const r = await waitFor(async () => ((await record()).logs.length >= 2 ? record() : null), {
      what: "log lines in the page",
    });
    assert.equal(typeof r.logs[0].text, "string");
    assert.equal(typeof r.logs[0].timestamp, "number");
  });

  test("a restart ends in onRestartComplete", async () => {
    const started = await call("restart");
    assert.equal(started.value?.success, true, JSON.stringify(started));
    const r = await waitFor(async () => ((await record()).restart.length ? record() : null), {
      timeoutMs: 30000,
      what: "onRestartComplete",
    });
    assert.equal(r.restart[0].in_progress, false);
    assert.equal(r.restart[0].success, true, JSON.stringify(r.restart[0]));
  });

  test("a local firmware update goes through the page's upload to completion", async () => {
    // The unit is back from its restart once it takes connections again.
    await waitFor(async () => (await call("connect_bridge", unit.address, 6601)).value?.success, {
      what: "a connection after the restart",
    });
    const image = path.join(env.dir, "diy-firmware.gbl");
    fs.writeFileSync(image, diyImage());

    // The dialog first: cancelled from the page.
    await wd.execute("window.pick = window.call('select_local_firmware_file'); return 1");
    const cancel = await waitFor(() => wd.findElement("dialog.qiro-file-dialog button").catch(() => null), {
      what: "the file dialog",
    });
    await wd.click(cancel);
    const cancelled = await wd.executeAsync("const done = arguments[0]; window.pick.then(done, (e) => done(String(e)));");
    assert.deepEqual(cancelled, { success: false, cancelled: true });

    // Then a file picked and uploaded: the bridge sees it as a local file.
    await wd.execute("window.pick = window.call('select_local_firmware_file'); return 1");
    const input = await waitFor(
      () => wd.findElement("dialog.qiro-file-dialog input[type=file]").catch(() => null),
      { what: "the file input" },
    );
    await env.saveScreenshot("browser-file-dialog");
    await wd.sendKeys(input, image);
    const picked = await wd.executeAsync("const done = arguments[0]; window.pick.then(done, (e) => done(String(e)));");
    assert.equal(picked.success, true, JSON.stringify(picked));
    assert.equal(picked.file_name, "diy-firmware.gbl");
    assert.equal(picked.file_size, fs.statSync(image).size);
    assert.notEqual(picked.file_path, image);
    assert.deepEqual(fs.readFileSync(picked.file_path), fs.readFileSync(image));

    const flash = await call("start_firmware_flash", "local", picked.file_path, "stable", "");
    assert.equal(flash.value?.success, true, JSON.stringify(flash));
    const r = await waitFor(
      async () => {
        const r = await record();
        const last = r.ota.at(-1);
        return last && !last.in_progress && r;
      },
      { timeoutMs: 60000, what: "the end of the update" },
    );
    const last = r.ota.at(-1);
    assert.equal(last.complete, true, JSON.stringify(last));
    assert.equal(last.state, "REBOOTING");
    assert.ok(r.ota.some((s) => s.state === "FLASHING"));
  });

  test("a server on another loopback port receives nothing secret from the same browser", async () => {
    const token = new URL(url).hash.replace("#token=", "");
    // Another local server beside the app, in its namespace: it records every request.
    const server = env.spawnIn(
      env.appNode.ns,
      [
        process.execPath,
        "-e",
        `require("http").createServer((req, res) => {
           console.log(JSON.stringify({ url: req.url, headers: req.headers }));
           res.setHeader("Content-Type", "text/html");
           res.end("<title>other</title>");
         }).listen(0, "127.0.0.1", function () { console.log("port " + this.address().port); });`,
      ],
      { name: "other-server", pipeStdout: true },
    );
    const lines = [];
    server.stdout.setEncoding("utf8");
    let buffered = "";
    server.stdout.on("data", (d) => {
      buffered += d;
      const parts = buffered.split("\n");
      buffered = parts.pop();
      lines.push(...parts);
    });
    const port = await waitFor(() => lines.find((l) => l.startsWith("port "))?.slice(5), { what: "the other server" });
    const appOrigin = new URL(url).origin;
    // The user visits it in the same tab: a browser sends a host's cookies to all its ports.
    await wd.navigate(`http://127.0.0.1:${port}/visited`);
    const requests = await waitFor(
      () => {
        const seen = lines.filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
        return seen.some((r) => r.url === "/visited") && seen;
      },
      { what: "the request at the other server" },
    );
    for (const r of requests) {
      assert.equal(JSON.stringify(r).includes(token), false, JSON.stringify(r));
      assert.equal(r.headers.cookie, undefined, JSON.stringify(r));
    }
    // Back to the app's page without the token in the address: the tab still has it.
    await wd.navigate(`${appOrigin}/`);
    await waitFor(async () => (await record())?.startApp === 1, { what: "the page started again" });
    assert.equal((await call("get_app_info")).ok, true);
  });

  test("a reload starts the page again", async () => {
    await wd.refresh();
    const r = await waitFor(async () => {
      const r = await record();
      return r && r.startApp === 1 && r.scanDevices === 1 && r;
    }, { what: "startApp after the reload" });
    assert.equal(r.startApp, 1);
    assert.equal(app.exitCode, null);
  });

  test("closing the last tab ends the application", async () => {
    // chromedriver answers with the windows left (none) and ends the browser and the session.
    assert.deepEqual(await wd.closeWindow(), []);
    wd.sessionId = null;
    const code = await Promise.race([
      new Promise((resolve) => (app.exitCode !== null ? resolve(app.exitCode) : app.once("exit", resolve))),
      new Promise((resolve) => setTimeout(() => resolve("still running"), 30000)),
    ]);
    assert.equal(code, 0, fs.readFileSync(app.logFile, "utf8").slice(-3000));
  });
});

describe("the page in the browser window", { skip: skip ?? false }, () => {
  let env;
  let wd;
  let unit;
  let url;

  before(async () => {
    env = await E2E.start();
    unit = await env.startUnit(["--hostname", "sim-in-chromium"]);
    ({ client: wd, url } = await env.startBrowserApp());
    await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
  });

  // A JSON-RPC call as the page makes it, with the token the tab keeps.
  const callFromPage = (method) =>
    wd.executeAsync(
      `const [method, done] = arguments;
       fetch('/rpc', { method: 'POST', headers: { 'Content-Type': 'application/json',
           'X-Qiro-Token': sessionStorage.getItem('qiro-token') },
         body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: [] }) })
         .then((r) => r.json()).then(done, (e) => done(String(e)));`,
      [method],
    );

  after(async () => {
    await env?.close();
  });

  test("starts over HTTP and lists the scanned unit; its calls travel as JSON-RPC", async () => {
    await waitFor(async () => (await wd.execute("return document.body.innerText")).includes("sim-in-chromium"), {
      what: "the scanned unit in the page",
    });
    assert.equal(await wd.title(), "QIRO Config");
    const answer = await callFromPage("get_app_info");
    assert.equal(answer.result?.proto_version, "0.9.5", JSON.stringify(answer));
    await env.saveScreenshot("browser-page-units");
    assert.ok(unit.requests().includes("discovery probe from"));
  });

  test("a tab opened without the token says where to find the address", async () => {
    const first = await wd.session("GET", "/window");
    const { handle } = await wd.session("POST", "/window/new", { type: "tab" });
    await wd.session("POST", "/window", { handle });
    await wd.navigate(`${new URL(url).origin}/`);
    const text = await waitFor(
      async () => {
        const t = await wd.execute("return document.body.innerText");
        return t.includes("#token=") && t;
      },
      { what: "the message in the tab without the token" },
    );
    assert.match(text, /printed in the terminal/);
    await env.saveScreenshot("browser-no-token");
    // The tab that has the token goes on working.
    await wd.closeWindow();
    await wd.session("POST", "/window", { handle: first });
    const answer = await callFromPage("get_app_info");
    assert.equal(answer.result?.proto_version, "0.9.5", JSON.stringify(answer));
  });
});

describe("the browser opened by the application", { skip: skip ?? false }, () => {
  let env;
  let wd;
  let url;
  let launched;

  before(async () => {
    env = await E2E.start();
    await env.startUnit(["--hostname", "sim-launched"]);
    ({ client: wd, url, launched } = await env.startBrowserApp({ launch: true }));
    await wd.setTimeouts({ script: 30000, pageLoad: 30000 });
  });

  after(async () => {
    await env?.close();
  });

  test("gets a command line without the token, and its launch file leads to the page", async () => {
    const token = new URL(url).hash.replace("#token=", "");
    assert.equal(token.length, 32);
    // What every local user can read in /proc/PID/cmdline of the launcher.
    assert.equal(launched.includes(token), false, launched);
    assert.match(launched.trim().split("\n").at(-1), /open\.html$/);
    // Chromium, sent to that file, arrives at the page with the token and the page starts.
    await waitFor(async () => (await wd.execute("return document.body.innerText")).includes("sim-launched"), {
      what: "the scanned unit in the launched page",
    });
    const shown = new URL(await wd.url());
    assert.equal(shown.origin, new URL(url).origin);
    assert.equal(shown.hash, "");
  });
});
