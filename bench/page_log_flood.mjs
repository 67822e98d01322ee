// Log flood through the real window: simulated units push log lines at 1,000, 5,000 and
// 20,000 lines per second (the simulator's --log-interval) while the page shows its logs
// view. For each rate it prints the lines per second that reach the page (onLogMessage
// calls) and the page's frame times (p50 and p95 of requestAnimationFrame intervals), next
// to the frame times of the same page measured idle in the same run, as a ratio. The same
// run then repeats it through the browser window (`--browser`, the page in headless
// Chromium through chromedriver) and prints the browser's figures against the window's.
//
//   node bench/page_log_flood.mjs [seconds per rate, default 5]
// Needs what the end-to-end tests need (root for the private network, Xvfb,
// WebKitWebDriver, a release build in build/).
import { E2E, browserUnavailableReason, unavailableReason, waitFor } from "../tests/e2e/harness.mjs";

const RATES = (process.env.QIRO_FLOOD_RATES ?? "1000,5000,20000").split(",").map(Number);
const seconds = Number(process.argv[2] ?? 5);

const reason = unavailableReason();
if (reason) {
  console.error(`page_log_flood: cannot run: ${reason}`);
  process.exit(2);
}

// Installed in the page: counts pushed lines and records frame timestamps until stopped.
const START_PROBE = `
  const p = window.__flood = { lines: 0, frames: [], running: true, t0: performance.now() };
  const original = window.__floodOriginal || window.onLogMessage;
  window.__floodOriginal = original;
  window.onLogMessage = (m) => { p.lines++; return original(m); };
  const tick = (ts) => { if (!p.running) return; p.frames.push(ts); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);`;
const STOP_PROBE = `
  const p = window.__flood; p.running = false;
  const elapsed = (performance.now() - p.t0) / 1000;
  const d = []; for (let i = 1; i < p.frames.length; i++) d.push(p.frames[i] - p.frames[i - 1]);
  d.sort((a, b) => a - b);
  const q = (f) => d.length ? d[Math.min(d.length - 1, Math.floor(f * d.length))] : NaN;
  return { lines: p.lines, elapsed, frames: d.length, p50: q(0.5), p95: q(0.95), max: d[d.length - 1] ?? NaN,
           shown: document.querySelectorAll('.log-row').length };`;

// Floods the page in one backend ("window" or "browser"); {idle, rows}.
async function flood(backend) {
  const env = await E2E.start();
  try {
    const units = [];
    for (const rate of RATES) {
      units.push({ rate, unit: await env.startUnit(["--quiet", "--hostname", `flood-${rate}`, "--log-interval", String(1 / rate)]) });
    }
    const wd = backend === "window" ? await env.startApp() : (await env.startBrowserApp()).client;
    await wd.setTimeouts({ script: 60000 });
    const exec = (s, a = []) => wd.execute(s, a);
    await waitFor(async () => (await exec("return document.querySelectorAll('#discovered li.unit').length")) === RATES.length,
      { timeoutMs: 20000, what: "the units in the sidebar" });
    await exec("document.querySelector('#tab-logs').click()");

    const measure = async () => {
      await exec(START_PROBE);
      await new Promise((r) => setTimeout(r, seconds * 1000));
      return exec(STOP_PROBE);
    };

    const idle = await measure();
    const rows = [];
    for (const { rate, unit } of units) {
      await exec(`document.querySelector('#discovered li.unit[data-ip="${unit.address}"] .unit-main').click()`);
      await waitFor(() => exec("return !!document.getElementById('disconnect')"), { timeoutMs: 20000, what: `connected to ${rate}/s` });
      await exec("document.querySelector('#tab-logs').click()");
      await new Promise((r) => setTimeout(r, 1000)); // let the flood settle
      rows.push({ rate, ...(await measure()) });
      await exec("document.getElementById('disconnect').click()");
      await new Promise((r) => setTimeout(r, 1500)); // lines already queued drain
    }

    return { idle, rows };
  } finally {
    await env.close();
}
}

const f = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "n/a");
function report(name, { idle, rows }) {
  console.log(`page log flood through the ${name}, ${seconds} s per rate, logs view open (1240x840)`);
  console.log(`idle page: frame p50 ${f(idle.p50)} ms, p95 ${f(idle.p95)} ms (${idle.frames} frames)`);
  console.log("offered/s  reached/s  reached%  frame p50 ms  p95 ms  max ms  p95/idle  rows drawn");
  for (const r of rows) {
    const reached = r.lines / r.elapsed;
    console.log(
      `${String(r.rate).padStart(9)}  ${f(reached, 0).padStart(9)}  ${f((100 * reached) / r.rate, 0).padStart(7)}%` +
        `  ${f(r.p50).padStart(12)}  ${f(r.p95).padStart(6)}  ${f(r.max).padStart(6)}  ${f(r.p95 / idle.p95, 2).padStart(8)}` +
        `  ${String(r.shown).padStart(10)}`,
    );
  }
}

const results = { window: await flood("window") };
report("window (WebKitGTK under Xvfb)", results.window);
const browserReason = browserUnavailableReason();
if (browserReason) {
  console.log(`browser window: not measured: ${browserReason}`);
} else {
  results.browser = await flood("browser");
  report("browser window (headless Chromium)", results.browser);
  console.log("offered/s  browser/window reached  browser/window frame p95");
  results.window.rows.forEach((w, i) => {
    const b = results.browser.rows[i];
    console.log(
      `${String(w.rate).padStart(9)}  ${f(b.lines / b.elapsed / (w.lines / w.elapsed), 2).padStart(22)}x` +
        `  ${f(b.p95 / w.p95, 2).padStart(23)}x`,
    );
  });
}
