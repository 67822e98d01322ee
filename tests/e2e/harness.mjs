// End-to-end harness: the real application window under Xvfb, driven through WebKitWebDriver,
// against qiro-unit-sim units, all inside a private network built from Linux network
// namespaces (a bridge in a namespace of its own, one veth-attached namespace per node), so
// that the page's start-up scan never reaches the machine's own network.
//
// The test process itself stays in the machine's namespace and opens no network socket: it
// talks to the WebDriver server through a Unix socket that a small forwarder inside the
// app's namespace connects to the driver's loopback port. Everything started here is
// stopped, and every namespace removed, on every path (also after a crash of an earlier
// run: namespaces carry the creating process id and stale ones are swept on start).
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "..", "..");
export const appBinary = process.env.QIRO_CONFIG_BIN || path.join(sourceDir, "build/bin/qiro-config");
export const simBinary = process.env.QIRO_UNIT_SIM || path.join(sourceDir, "build/bin/qiro-unit-sim");
export const artifactsDir =
  process.env.QIRO_E2E_ARTIFACTS || path.join(sourceDir, "build", "e2e-artifacts");

const NS_PREFIX = "qe";
const DRIVER_PORT = 4444;

// Why these tests cannot run here, or null when they can.
export function unavailableReason() {
  if (process.platform !== "linux") return "network namespaces need Linux";
  if (process.getuid?.() !== 0) return "building network namespaces needs root";
  for (const tool of ["ip", "Xvfb", "WebKitWebDriver"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    } catch {
      return `${tool} is not installed`;
    }
  }
  if (!fs.existsSync(appBinary)) return `no app binary at ${appBinary}`;
  if (!fs.existsSync(simBinary)) return `no simulator binary at ${simBinary}`;
  return null;
}

function run(argv) {
  return execFileSync(argv[0], argv.slice(1), { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Removes namespaces left by earlier runs whose process is gone (a run killed by a timeout).
function sweepStaleNamespaces() {
  let names = [];
  try {
    names = run(["ip", "netns", "list"]).split("\n").map((l) => l.split(" ")[0]);
  } catch {
    return;
  }
  for (const name of names) {
    const m = new RegExp(`^${NS_PREFIX}(\\d+)-`).exec(name);
    if (m && !processAlive(Number(m[1]))) {
      try {
        run(["ip", "netns", "del", name]);
      } catch {
        /* gone meanwhile */
      }
    }
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A GBL image whose application tag names the board `product`.
export function gblImage(product, size) {
  const out = Buffer.alloc(size);
  out.writeUInt32LE(0xf40a0af4, 0);
  out.writeUInt32LE(28, 4);
  out.write(product, 20, "latin1");
  for (let i = 36; i < size; i++) out[i] = (i * 7 + 1) & 0xff;
  return out;
}

// The default deadline of a wait: what a quiet machine does in a second or two can take many
// times that on two cores shared with a full test run, and a deadline only bounds a failure.
export const DEFAULT_DEADLINE_MS = 30000;

// Polls fn until it returns a truthy value; that value, or an error after timeoutMs.
export async function waitFor(fn, { timeoutMs = DEFAULT_DEADLINE_MS, intervalMs = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    }
    await sleep(intervalMs);
  }
}

// Why the browser-window tests cannot run here (no Chromium or chromedriver), or null.
export function browserUnavailableReason() {
  const reason = unavailableReason();
  if (reason) return reason;
  for (const tool of ["chromium", "chromedriver"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return null;
}

let instance = 0;

// One test environment: a network, a display, units, the app with its driver. close()
// undoes all of it; it is also run when the process exits or is interrupted.
export class E2E {
  constructor() {
    this.id = `${NS_PREFIX}${process.pid}-${instance++}`;
    this.children = [];
    this.namespaces = [];
    this.nodes = 0;
    this.subnet = `10.${77 + (instance % 100)}.0`;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "qiro-e2e-"));
    this.configHome = path.join(this.dir, "config");
    fs.mkdirSync(this.configHome);
    this.closed = false;
    this._onExit = () => this.closeSync();
    process.on("exit", this._onExit);
    // A run stopped from outside (a test timeout) still removes what it built.
    for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
      process.once(sig, () => {
        this.closeSync();
        process.exit(1);
      });
    }
  }

  // `screen`: the size of the virtual display, WIDTHxHEIGHT.
  static async start({ screen = "1600x1000" } = {}) {
    sweepStaleNamespaces();
    const env = new E2E();
    try {
      env._buildSwitch();
      await env._startXvfb(screen);
    } catch (e) {
      env.closeSync();
      throw e;
    }
    return env;
  }

  _buildSwitch() {
    this.switchNs = `${this.id}-sw`;
    run(["ip", "netns", "add", this.switchNs]);
    this.namespaces.push(this.switchNs);
    const ns = ["ip", "-n", this.switchNs];
    run([...ns, "link", "add", "br0", "type", "bridge"]);
    run([...ns, "link", "set", "br0", "up"]);
    run([...ns, "link", "set", "lo", "up"]);
  }

  // A namespace on the segment with eth0 at the next address; {ns, address}.
  addNode() {
    const n = ++this.nodes;
    const ns = `${this.id}-n${n}`;
    const address = `${this.subnet}.${n + 1}`;
    run(["ip", "netns", "add", ns]);
    this.namespaces.push(ns);
    const peer = `v${n}`;
    run(["ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer]);
    run(["ip", "-n", ns, "link", "set", peer, "netns", this.switchNs]);
    run(["ip", "-n", this.switchNs, "link", "set", peer, "master", "br0"]);
    run(["ip", "-n", this.switchNs, "link", "set", peer, "up"]);
    run(["ip", "-n", ns, "addr", "add", `${address}/24`, "dev", "eth0"]);
    run(["ip", "-n", ns, "link", "set", "eth0", "up"]);
    run(["ip", "-n", ns, "link", "set", "lo", "up"]);
    return { ns, address };
  }

  // Starts a program inside a namespace (or here, with ns null); stdout/stderr go to files
  // in the environment's folder unless piped.
  spawnIn(ns, argv, { env = {}, name = path.basename(argv[0]), pipeStdout = false } = {}) {
    const out = path.join(this.dir, `${name}-${this.children.length}.log`);
    const fd = fs.openSync(out, "w");
    const full = ns ? ["ip", "netns", "exec", ns, ...argv] : argv;
    const child = spawn(full[0], full.slice(1), {
      env: { ...process.env, ...env },
      stdio: ["pipe", pipeStdout ? "pipe" : fd, fd],
    });
    fs.closeSync(fd);
    child.logFile = out;
    child.on("error", () => {});
    this.children.push(child);
    return child;
  }

  async _startXvfb(screen) {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${screen}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    child.on("error", () => {});
    this.children.push(child);
    let text = "";
    child.stdio[3].on("data", (d) => (text += d));
    await waitFor(() => /\d+\n/.test(text), { what: "Xvfb" });
    this.display = `:${text.trim()}`;
  }

  // The environment every GUI program gets: our display, no accessibility bus and no session
  // bus, so no daemon outlives the test; settings in a folder of this environment.
  guiEnv(extra = {}) {
    return {
      DISPLAY: this.display,
      NO_AT_BRIDGE: "1",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
      XDG_CONFIG_HOME: this.configHome,
      XDG_RUNTIME_DIR: this.dir,
      XDG_DATA_HOME: path.join(this.dir, "data"),
      XDG_CACHE_HOME: path.join(this.dir, "cache"),
      GTK_A11Y: "none",
      // Xvfb offers only Mesa's software rasteriser, and the web engine's GPU painting threads
      // crash inside it now and then under load (a segfault in swrast_dri.so on a
      // "SkiaGPUWorker" thread of the web process): the web process is gone, and with it the
      // WebDriver session ("invalid session id"). The page painted on the CPU looks the same.
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
      ...extra,
    };
  }

  // Starts a simulated unit on a node of its own; {address, port, node, process, requests()}.
  async startUnit(args = []) {
    const node = this.addNode();
    const child = this.spawnIn(
      node.ns,
      // Bound to every address of its node, so that it also hears broadcast probes.
      [simBinary, "--mgmt-port", "6601", "--disc-port", "6602", "--exit-on-stdout-close", ...args],
      { name: "unit", pipeStdout: true },
    );
    const lines = readline.createInterface({ input: child.stdout });
    let timer;
    const [ready] = await Promise.race([
      once(lines, "line"),
      new Promise((_, reject) => {
        timer = setTimeout(
          () => reject(new Error(`simulator did not start: ${fs.readFileSync(child.logFile, "utf8")}`)),
          DEFAULT_DEADLINE_MS,
        );
      }),
    ]).finally(() => clearTimeout(timer));
    if (!ready.startsWith("READY")) throw new Error(`simulator said ${ready}`);
    return {
      address: node.address,
      port: 6601,
      node,
      process: child,
      // The simulator's request log so far.
      requests: () => fs.readFileSync(child.logFile, "utf8"),
    };
  }

  // Starts a WebDriver server on a node with a forwarder to it; the client once it answers.
  async _startDriver(node, argv, env = {}) {
    const socketPath = path.join(this.dir, "driver.sock");
    this.driver = this.spawnIn(node.ns, argv, { env, name: path.basename(argv[0]) });
    this.forwarder = this.spawnIn(
      node.ns,
      [process.execPath, path.join(here, "ns-forward.mjs"), socketPath, String(DRIVER_PORT)],
      { name: "forward" },
    );
    await waitFor(() => fs.existsSync(socketPath), { what: "the driver forwarder" });
    const client = new WebDriver(socketPath);
    await waitFor(() => client.status().then((s) => s.ready !== undefined), { what: path.basename(argv[0]) });
    return client;
  }

  // Starts the app through WebKitWebDriver on a node of its own and opens a session. The
  // driver starts a shell that runs the app and writes its exit status to a file (the driver,
  // its parent, does not tell): appExitStatus() reads it.
  async startApp({ args = [], env = {} } = {}) {
    const node = this.addNode();
    this.appNode = node;
    this.appExitFile = path.join(this.dir, "app-exit-status");
    const client = await this._startDriver(node, ["WebKitWebDriver", `--port=${DRIVER_PORT}`], this.guiEnv(env));
    const recordExit = 'status=$1; shift; "$@"; echo $? > "$status"';
    await client.newSession({
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": {
            binary: "/bin/sh",
            args: ["-c", recordExit, "sh", this.appExitFile, appBinary, "--automation", ...args],
          },
        },
      },
    });
    this.webdriver = client;
    return client;
  }

  // Starts the app in browser mode on a node of its own (`qiro-config --browser --no-open`),
  // and Chromium through chromedriver beside it, with a session open on the address the app
  // printed. {client, app, url, launched}: app is the app's process, url its address with the
  // token. With `launch`, the app opens the browser itself, through a stand-in xdg-open that
  // records its command line (launched) and whose file Chromium is then sent to.
  async startBrowserApp({ args = [], env = {}, downloadDir = null, launch = false } = {}) {
    const node = this.addNode();
    this.appNode = node;
    let launchEnv = {};
    const launchRecord = path.join(this.dir, "xdg-open.cmdline");
    if (launch) {
      const bin = path.join(this.dir, "launcher-bin");
      fs.mkdirSync(bin);
      fs.writeFileSync(
        path.join(bin, "xdg-open"),
        `#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/cmdline > '${launchRecord}.part'\nmv '${launchRecord}.part' '${launchRecord}'\n`,
        { mode: 0o755 },
      );
      launchEnv = { PATH: `${bin}:${process.env.PATH}` };
    }
    const open = launch ? [] : ["--no-open"];
    const app = this.spawnIn(node.ns, [appBinary, "--browser", ...open, ...args], {
      env: { XDG_CONFIG_HOME: this.configHome, ...launchEnv, ...env },
      name: "app",
      pipeStdout: true,
    });
    this.app = app;
    const lines = readline.createInterface({ input: app.stdout });
    let url = null;
    lines.on("line", (line) => {
      const m = /(http:\/\/\S+#token=[0-9a-f]+)/.exec(line);
      if (m) url = m[1];
    });
    await waitFor(() => url, { what: "the app's address" });

    const client = await this._startDriver(node, ["chromedriver", `--port=${DRIVER_PORT}`]);
    const profile = path.join(this.dir, "chromium-profile");
    fs.mkdirSync(profile);
    // A closed network: nothing in the background, a fresh profile; the sandbox needs a user
    // other than root.
    const chromiumArgs = [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      `--user-data-dir=${profile}`,
      "--window-size=1240,840",
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
    ];
    await client.newSession({
      capabilities: {
        alwaysMatch: {
          browserName: "chrome",
          "goog:chromeOptions": {
            binary: "/usr/bin/chromium",
            args: chromiumArgs,
            ...(downloadDir
              // The flows save more than one file from the page (a log, a backup); Chromium
              // otherwise holds every download after the first for the user's permission.
              ? { prefs: { "download.default_directory": downloadDir, "download.prompt_for_download": false,
                  "profile.default_content_setting_values.automatic_downloads": 1 } }
              : {}),
          },
        },
      },
    });
    this.webdriver = client;
    if (!launch) {
      await client.navigate(url);
      return { client, app, url };
    }
    const launched = await waitFor(() => fs.existsSync(launchRecord) && fs.readFileSync(launchRecord, "utf8"), {
      what: "the app to start the browser",
    });
    const file = launched.trim().split("\n").at(-1);
    await client.navigate(pathToFileURL(file).href);
    return { client, app, url, launched };
  }

  // The exit status the app ended with ("0", "134", ...), or null while it runs.
  appExitStatus() {
    try {
      const text = fs.readFileSync(this.appExitFile, "utf8");
      return text.endsWith("\n") ? text.trim() : null;
    } catch {
      return null;
    }
  }

  // The processes in the app's namespace other than the driver and its forwarder: the app,
  // its shell and the web engine's helper processes while the app runs; none once it ended.
  appNamespaceLeftovers() {
    const ours = new Set([this.driver.pid, this.forwarder.pid]);
    return run(["ip", "netns", "pids", this.appNode.ns]).split("\n").filter(Boolean).map(Number)
      .filter((pid) => !ours.has(pid));
  }

  async saveScreenshot(name) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const png = await this.webdriver.screenshot();
    const file = path.join(artifactsDir, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  // Waits for the dialog titled `title` to be mapped and focuses it: real key events (XTEST)
  // go to the focused window, and without a window manager nothing else focuses it.
  async focusDialog(title) {
    this.dialogWindow = await waitFor(() => {
      const id = this.x(["xdotool", "search", "--onlyvisible", "--name", title]).trim().split("\n")[0];
      if (!id) return null;
      this.x(["xdotool", "windowfocus", "--sync", id]);
      return id;
    }, { what: `the dialog "${title}"` });
  }

  // Answers the open-file dialog the page just asked for with `file`: in the desktop window
  // GTK's dialog titled `title`, in the browser window the page's own dialog with a file input.
  async chooseFile(wd, mode, title, file) {
    if (mode === "window") {
      await this.focusDialog(title);
      await this.typePath(file, "ctrl+l");
    } else {
      const input = await waitFor(() => wd.findElement(".qiro-file-dialog input[type=file]"), { what: "the page's file dialog" });
      await wd.sendKeys(input, file);
    }
  }

  // Whether the X window `id` is still mapped.
  windowShown(id) {
    try {
      return /Map State: IsViewable/.test(this.x(["xwininfo", "-id", id]));
    } catch {
      return false; // destroyed
    }
  }

  // Answers the dialog that focusDialog focused with a whole path: `keys` first selects the
  // field that takes it (ctrl+a: a save dialog's name; ctrl+l: an open dialog's location
  // entry), ctrl+a selects what the field holds, the path replaces it and Return accepts it.
  // The dialog is done when its window is unmapped; until then the whole entry is made again.
  // On a loaded machine a dialog can stay open after the Return: the entry's list of
  // completions, which shows up once the entry has read the folder, takes a Return that
  // comes after it, and the entry can hold other than the path when the keys came while the
  // dialog was still settling.
  async typePath(file, keys) {
    const id = this.dialogWindow;
    await waitFor(async () => {
      if (!this.windowShown(id)) return true;
      try {
        this.x(["xdotool", "windowfocus", "--sync", id]);
        this.x(["xdotool", "key", keys, "ctrl+a"]);
        this.x(["xdotool", "type", "--delay", "5", file]);
        this.x(["xdotool", "key", "Return"]);
      } catch {
        /* gone meanwhile */
      }
      return waitFor(() => !this.windowShown(id), { timeoutMs: 5000, intervalMs: 50 }).catch(() => false);
    }, { what: "the dialog to take the path", intervalMs: 0 }).catch((e) => {
      // A picture of the whole display shows what the dialog holds.
      fs.mkdirSync(artifactsDir, { recursive: true });
      try {
        this.x(["import", "-window", "root", path.join(artifactsDir, `dialog-not-taken-${path.basename(file)}.png`)]);
      } catch {
        /* no picture */
      }
      throw e;
    });
  }

  // Runs an X client of ours (xdotool, xwininfo) against the test display.
  x(argv) {
    return execFileSync(argv[0], argv.slice(1), {
      encoding: "utf8",
      env: { ...process.env, DISPLAY: this.display },
      stdio: ["ignore", "pipe", "pipe"], // an error carries what the client said
    });
  }

  async close() {
    if (this.webdriver) {
      // Ending the session closes the window and so ends the app; a stuck driver does not
      // hold the teardown.
      await Promise.race([this.webdriver.deleteSession().catch(() => {}), sleep(5000)]);
    }
    this.closeSync();
  }

  closeSync() {
    if (this.closed) return;
    this.closed = true;
    process.removeListener("exit", this._onExit);
    // Children first (each by its own pid; the app is the driver's child and ends with its
    // session or with its namespace's processes below).
    for (const c of this.children.reverse()) {
      if (c.exitCode === null && c.signalCode === null) {
        try {
          process.kill(c.pid, "SIGKILL");
        } catch {
          /* already gone */
        }
      }
    }
    // Whatever still runs inside our namespaces (the app started by the driver) is ours.
    for (const ns of this.namespaces) {
      try {
        for (const pid of run(["ip", "netns", "pids", ns]).split("\n").filter(Boolean)) {
          try {
            process.kill(Number(pid), "SIGKILL");
          } catch {
            /* gone */
          }
        }
      } catch {
        /* namespace gone */
      }
    }
    for (const ns of this.namespaces.reverse()) {
      try {
        run(["ip", "netns", "del", ns]);
      } catch {
        /* already removed */
      }
    }
    this.keepLogs();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // With QIRO_E2E_KEEP_LOGS set, the logs of every program the run started (the driver's
  // holds the app's own output) are copied beside the screenshots before the folder goes,
  // so a session lost mid-run can be read afterwards.
  keepLogs() {
    if (!process.env.QIRO_E2E_KEEP_LOGS) return;
    try {
      const logs = fs.readdirSync(this.dir).filter((f) => f.endsWith(".log"));
      if (logs.length === 0) return;
      const target = path.join(artifactsDir, "logs", path.basename(this.dir));
      fs.mkdirSync(target, { recursive: true });
      for (const f of logs) fs.copyFileSync(path.join(this.dir, f), path.join(target, f));
    } catch {
      /* the run's result matters more than its logs */
    }
  }
}

// The key under which W3C WebDriver returns an element reference.
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// A minimal W3C WebDriver client over a Unix socket.
// The WebDriver code points of the keys the tests press.
export const KEY = {
  tab: "\uE004", enter: "\uE007", shift: "\uE008", escape: "\uE00C", pageUp: "\uE00E", pageDown: "\uE00F",
  end: "\uE010", home: "\uE011", left: "\uE012", up: "\uE013", right: "\uE014", down: "\uE015",
};

export class WebDriver {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.sessionId = null;
  }

  request(method, urlPath, body) {
    const data = body === undefined ? undefined : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const req = http.request(
        {
          socketPath: this.socketPath,
          method,
          path: urlPath,
          headers: { "Content-Type": "application/json; charset=utf-8", ...(data ? { "Content-Length": Buffer.byteLength(data) } : {}) },
        },
        (res) => {
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (d) => (text += d));
          res.on("end", () => {
            let json;
            try {
              json = JSON.parse(text);
            } catch {
              return reject(new Error(`WebDriver answered ${res.statusCode}: ${text}`));
            }
            if (res.statusCode >= 400) {
              const err = new Error(`${json.value?.error}: ${json.value?.message}`);
              err.webdriver = json.value;
              return reject(err);
            }
            resolve(json.value);
          });
        },
      );
      req.on("error", reject);
      if (data) req.write(data);
      req.end();
    });
  }

  session(method, p, body) {
    return this.request(method, `/session/${this.sessionId}${p}`, body);
  }

  status() {
    return this.request("GET", "/status");
  }

  async newSession(caps) {
    const value = await this.request("POST", "/session", caps);
    this.sessionId = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.sessionId) return;
    const id = this.sessionId;
    this.sessionId = null;
    await this.request("DELETE", `/session/${id}`);
  }

  execute(script, args = []) {
    return this.session("POST", "/execute/sync", { script, args });
  }

  // Runs an async function body; its last argument is the callback that finishes it.
  executeAsync(script, args = []) {
    return this.session("POST", "/execute/async", { script, args });
  }

  // The page as the tests read and drive it: an element's text (null when there is none), a
  // click on it, a value typed into a field (with the input event the page listens for),
  // and the wait until what changed is painted: the second frame from now.
  textOf(css) {
    return this.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", [css]);
  }
  clickOn(css) {
    return this.execute("document.querySelector(arguments[0]).click()", [css]);
  }
  typeInto(css, value) {
    return this.execute(
      `const e = document.querySelector(arguments[0]); e.value = arguments[1];
       e.dispatchEvent(new Event('input', { bubbles: true }));`, [css, value]);
  }
  painted() {
    return this.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))");
  }

  // Calls a bridge operation from the page and returns {ok, value} or {ok: false, error}.
  callBridge(method, ...params) {
    return this.executeAsync(
      `const [method, params, done] = arguments;
       window.qiroBridge[method](...params).then(
         (value) => done({ ok: true, value }),
         (e) => done({ ok: false, error: String(e && e.message || e) }));`,
      [method, params],
    );
  }

  setTimeouts(t) {
    return this.session("POST", "/timeouts", t);
  }
  // Presses keys one after another as the user would (WebDriver key actions, so the page sees
  // trusted events and moves the focus itself). A key is a character or a KEY value; an array
  // is a chord, its keys held down together ([KEY.shift, KEY.tab]).
  pressKeys(...keys) {
    const actions = keys.flatMap((k) => {
      const chord = Array.isArray(k) ? k : [k];
      return [...chord.map((value) => ({ type: "keyDown", value })),
        ...chord.toReversed().map((value) => ({ type: "keyUp", value }))];
    });
    return this.session("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  }
  title() {
    return this.session("GET", "/title");
  }
  url() {
    return this.session("GET", "/url");
  }
  navigate(url) {
    return this.session("POST", "/url", { url });
  }
  refresh() {
    return this.session("POST", "/refresh", {});
  }
  windowRect() {
    return this.session("GET", "/window/rect");
  }
  setWindowRect(rect) {
    return this.session("POST", "/window/rect", rect);
  }
  screenshot() {
    return this.session("GET", "/screenshot");
  }
  findElement(css) {
    return this.session("POST", "/element", { using: "css selector", value: css });
  }
  sendKeys(element, text) {
    const id = element[ELEMENT_KEY];
    return this.session("POST", `/element/${id}/value`, { text });
  }
  click(element) {
    const id = element[ELEMENT_KEY];
    return this.session("POST", `/element/${id}/click`, {});
  }
  // Types text into an element; into a file input, the text is the path of the file to pick.
  sendKeys(element, text) {
    const id = element[ELEMENT_KEY];
    return this.session("POST", `/element/${id}/value`, { text });
  }
  // Closes the current tab (the last one ends the browser and the session).
  closeWindow() {
    return this.session("DELETE", "/window");
  }
}
