// Log-flood benchmark of the two window backends, in one run: a simulated unit pushes log
// lines at 1,000, 5,000 and 20,000 lines per second to the connected app, and for each rate
// and backend this prints the lines per second that reach the page's onLogMessage and the
// page's frame time (p50 and p95 of requestAnimationFrame intervals), then the browser's
// figures against the window's.
//
//   sudo node bench/browser/log_flood.mjs      (root: it builds private network namespaces)
//
// Both pages get the same onLogMessage (a list of the last 500 lines, appended as text), so
// the figures compare the transports: the window's script evaluation against the browser
// window's event stream in Chromium (headless) through the HTTP backend.
import fs from "node:fs";
import path from "node:path";

import { E2E, browserUnavailableReason, sleep, sourceDir } from "../../tests/e2e/harness.mjs";

const RATES = [1000, 5000, 20000];
const WARM_UP_MS = 1000;
const MEASURE_MS = 5000;

const INSTRUMENT = `
  const list = document.createElement("ol");
  document.body.append(list);
  window.__flood = { lines: 0, frames: [], on: true };
  window.onLogMessage = (m) => {
    window.__flood.lines += 1;
    const li = document.createElement("li");
    li.textContent = m.text;
    list.append(li);
    if (list.children.length > 500) list.firstElementChild.remove();
  };
  const tick = (t) => {
    window.__flood.frames.push(t);
    if (window.__flood.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;`;

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Runs the rates against one backend; {rate: {linesPerSecond, p50, p95}}.
async function measure(env, wd, call, units) {
  await wd.execute(INSTRUMENT);
  const results = {};
  for (const rate of RATES) {
    const unit = units[rate];
    const connected = await call("connect_bridge", unit.address, unit.port);
    if (!connected?.success) throw new Error(`connect failed: ${JSON.stringify(connected)}`);
    await sleep(WARM_UP_MS);
    await wd.execute("window.__flood.lines = 0; window.__flood.frames = []; return 1");
    await sleep(MEASURE_MS);
    const { lines, frames } = await wd.execute(
      "return { lines: window.__flood.lines, frames: window.__flood.frames }",
    );
    await call("disconnect_bridge");
    const intervals = frames
      .slice(1)
      .map((t, i) => t - frames[i])
      .sort((a, b) => a - b);
    results[rate] = {
      linesPerSecond: lines / (MEASURE_MS / 1000),
      p50: percentile(intervals, 50),
      p95: percentile(intervals, 95),
    };
  }
  return results;
}

async function startUnits(env) {
  const units = {};
  for (const rate of RATES) units[rate] = await env.startUnit(["--log-interval", String(1 / rate)]);
  return units;
}

async function runWindow() {
  const env = await E2E.start();
  try {
    const units = await startUnits(env);
    const wd = await env.startApp();
    await wd.setTimeouts({ script: 30000 });
    const call = async (method, ...args) => (await wd.callBridge(method, ...args)).value;
    return await measure(env, wd, call, units);
  } finally {
    await env.close();
  }
}

async function runBrowser() {
  const env = await E2E.start();
  try {
    const units = await startUnits(env);
    const page = path.join(env.dir, "page");
    fs.mkdirSync(page);
    for (const f of ["index.html", "page.js"]) {
      fs.copyFileSync(path.join(sourceDir, "tests/e2e/browser-page", f), path.join(page, f));
    }
    fs.copyFileSync(path.join(sourceDir, "web/js/transport-http.js"), path.join(page, "transport-http.js"));
    const { client: wd } = await env.startBrowserApp({ env: { QIRO_PAGE_DIR: page } });
    await wd.setTimeouts({ script: 30000 });
    const call = async (method, ...args) =>
      wd.executeAsync(
        `const [method, args, done] = arguments;
         window.call(method, ...args).then(done, (e) => done({ error: String(e) }));`,
        [method, args],
      );
    return await measure(env, wd, call, units);
  } finally {
    await env.close();
  }
}

const skip = browserUnavailableReason();
if (skip) {
  console.log(`log-flood benchmark skipped: ${skip}`);
  process.exit(0);
}
const window = await runWindow();
const browser = await runBrowser();
const fmt = (n) => (Number.isFinite(n) ? n.toFixed(1) : "n/a");
console.log("rate/s   backend   lines/s   frame p50 ms   frame p95 ms");
for (const rate of RATES) {
  for (const [name, r] of [["window", window[rate]], ["browser", browser[rate]]]) {
    console.log(
      `${String(rate).padStart(6)}   ${name.padEnd(8)}  ${fmt(r.linesPerSecond).padStart(8)}   ${fmt(r.p50).padStart(12)}   ${fmt(r.p95).padStart(12)}`,
    );
  }
  const w = window[rate];
  const b = browser[rate];
  console.log(
    `${" ".repeat(6)}   browser/window: lines ${fmt(b.linesPerSecond / w.linesPerSecond)}x, p95 ${fmt(b.p95 / w.p95)}x`,
  );
}
