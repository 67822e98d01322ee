// Log flood through the real window: simulated units push log lines at 1,000, 5,000 and
// 20,000 lines per second (the simulator's --log-interval), then one long flood at 20,000,
// while the page shows its logs view and follows the end. For each flood it prints the share
// of the offered lines that reached the page (onLogMessage calls), the page's frame times
// (p50, p95 and the longest requestAnimationFrame interval), the frames over 50 ms after the
// flood's first second, and the web process's memory (resident set) before the flood, at its
// peak and after it. Before the floods it measures the page idle, the first burst after the
// page loaded (25 lines handed to onLogMessage at once, then as many again as overflow the
// list, the first time it scrolls) and,
// during the 20,000 lines/s flood, how long a filter takes from the keystroke to the next
// frame drawn. The same run then repeats it all through the browser window (`--browser`,
// the page in headless Chromium through chromedriver) and prints the two side by side.
//
//   node bench/page_log_flood.mjs [seconds per rate, default 10] [seconds of the long flood, default 60]
// QIRO_FLOOD_RATES=1000,5000 picks other rates; a long flood of 0 seconds is left out.
// Needs what the end-to-end tests need (root for the private network, Xvfb,
// WebKitWebDriver, a release build in build/).
import fs from "node:fs";
import { E2E, browserUnavailableReason, unavailableReason, waitFor } from "../tests/e2e/harness.mjs";

const RATES = (process.env.QIRO_FLOOD_RATES ?? "1000,5000,20000").split(",").map(Number);
const seconds = Number(process.argv[2] ?? 10);
const longSeconds = Number(process.argv[3] ?? 60);
const LONG_RATE = 20000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
// Frame intervals; "over" counts those over 50 ms that end after the first second.
const STOP_PROBE = `
  const p = window.__flood; p.running = false;
  const elapsed = (performance.now() - p.t0) / 1000;
  const d = []; let over = 0;
  for (let i = 1; i < p.frames.length; i++) {
    const gap = p.frames[i] - p.frames[i - 1];
    d.push(gap);
    if (gap > 50 && p.frames[i] - p.t0 > 1000) over++;
  }
  const longest = d.length ? Math.max(...d) : NaN;
  d.sort((a, b) => a - b);
  const q = (f) => d.length ? d[Math.min(d.length - 1, Math.floor(f * d.length))] : NaN;
  return { lines: p.lines, elapsed, frames: d.length, p50: q(0.5), p95: q(0.95), max: longest, over,
           shown: document.querySelectorAll('.log-row').length };`;
// The first lines after the page loaded, all at once: the longest frame in the next second.
// arguments[0] lines, or (0) one more line than the list has room for, so that it overflows
// and scrolls for the first time.
const BURST_PROBE = `
  const done = arguments[arguments.length - 1];
  const list = document.querySelector('.log-list');
  const lines = arguments[0] || Math.ceil(list.clientHeight / 20) + 1;
  const frames = [];
  const t0 = performance.now();
  const tick = (ts) => { frames.push(ts); if (ts - t0 < 1000) requestAnimationFrame(tick); else finish(); };
  const finish = () => {
    let longest = 0;
    for (let i = 1; i < frames.length; i++) longest = Math.max(longest, frames[i] - frames[i - 1]);
    done({ longest, lines, first: frames.length ? frames[0] - t0 : NaN });
  };
  for (let i = 0; i < lines; i++) window.onLogMessage({ text: '[I] burst line ' + i + ' ' + 'x'.repeat(60), timestamp: Date.now() / 1000 });
  requestAnimationFrame(tick);`;
// A filter typed under a flood: from the input event to the frame after the one that shows it.
const FILTER_PROBE = `
  const done = arguments[arguments.length - 1];
  const input = document.getElementById('log-filter');
  const t0 = performance.now();
  input.value = arguments[0];
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const handled = performance.now() - t0;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const ms = performance.now() - t0;
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    done({ handled, ms, rows: document.querySelectorAll('.log-row').length });
  }));`;

// The page's web process: WebKit's web process in the window, Chromium's renderers in the
// browser window (the largest one is the page's tab). Listing the namespace's processes runs a
// program, so a sampler lists them once and then reads only these.
function webProcesses(env) {
  return env.appNamespaceLeftovers().filter((pid) => {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      return /WebKitWebProcess/.test(cmd) || (/chrom/.test(cmd) && /--type=renderer/.test(cmd));
    } catch {
      return false; // ended meanwhile
    }
  });
}

// The resident size in MiB of the largest of `pids` (NaN when none is left).
function residentMiB(pids) {
  let best = NaN;
  for (const pid of pids) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
      if (m) best = Number.isNaN(best) ? Number(m[1]) / 1024 : Math.max(best, Number(m[1]) / 1024);
    } catch {
      /* ended meanwhile */
    }
  }
  return best;
}

function webProcessMiB(env) {
  return residentMiB(webProcesses(env));
}

// Samples the web process's memory until stopped; {stop() -> peak}.
function memorySampler(env) {
  let pids = webProcesses(env);
  let peak = NaN;
  const sample = () => {
    let v = residentMiB(pids);
    if (Number.isNaN(v)) v = residentMiB((pids = webProcesses(env)));
    if (!Number.isNaN(v)) peak = Number.isNaN(peak) ? v : Math.max(peak, v);
  };
  sample();
  const timer = setInterval(sample, 200);
  return { stop: () => (clearInterval(timer), sample(), peak) };
}

// Floods the page in one backend ("window" or "browser"); {idle, burst, filter, rows}.
async function flood(backend) {
  const env = await E2E.start();
  try {
    const plan = RATES.map((rate) => ({ rate, secs: seconds }));
    if (longSeconds > 0) plan.push({ rate: LONG_RATE, secs: longSeconds, long: true });
    const units = [];
    for (const p of plan) {
      units.push({ ...p, unit: await env.startUnit(["--quiet", "--hostname", `flood-${p.rate}${p.long ? "-long" : ""}`, "--log-interval", String(1 / p.rate)]) });
    }
    const wd = backend === "window" ? await env.startApp() : (await env.startBrowserApp()).client;
    await wd.setTimeouts({ script: 120000 });
    if (backend === "window") await wd.setWindowRect({ width: 1240, height: 840 });
    const exec = (s, a = []) => wd.execute(s, a);
    await waitFor(async () => (await exec("return document.querySelectorAll('#discovered li.unit').length")) === plan.length,
      { timeoutMs: 20000, what: "the units in the sidebar" });
    // The page's own start-up scan ends with one long frame of the sidebar, whatever the log
    // view does: the measurements begin once it has ended.
    await waitFor(async () => (await exec("return document.getElementById('scan')?.disabled === false")),
      { timeoutMs: 20000, what: "the start-up scan to end" });
    await sleep(1000);
    await exec("document.querySelector('#tab-logs').click()");

    const measure = async (secs) => {
      await exec(START_PROBE);
      await sleep(secs * 1000);
      return exec(STOP_PROBE);
    };

    const idle = await measure(Math.min(seconds, 5));
    const burst = await wd.executeAsync(BURST_PROBE, [25]);
    const overflow = await wd.executeAsync(BURST_PROBE, [0]);
    let filter = null;
    const rows = [];
    for (const { rate, secs, long, unit } of units) {
      const before = webProcessMiB(env);
      const memory = memorySampler(env);
      await exec(`document.querySelector('#discovered li.unit[data-ip="${unit.address}"] .unit-main').click()`);
      await waitFor(() => exec("return !!document.getElementById('disconnect')"), { timeoutMs: 20000, what: `connected to ${rate}/s` });
      await exec("document.querySelector('#tab-logs').click()");
      await sleep(1000); // the flood reaches its rate
      const m = await measure(secs);
      if (rate === LONG_RATE && !long && !filter) filter = await wd.executeAsync(FILTER_PROBE, ["uptime 1"]);
      await exec("document.getElementById('disconnect').click()");
      await sleep(1500); // lines already queued drain
      const peak = memory.stop();
      rows.push({ rate, secs, long, ...m, before, peak, after: webProcessMiB(env) });
    }
    return { idle, burst, overflow, filter, rows };
  } finally {
    await env.close();
  }
}

const f = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : "n/a");
function report(name, { idle, burst, overflow, filter, rows }) {
  console.log(`page log flood through the ${name}, logs view open and following (1240x840)`);
  console.log(`idle page: frame p50 ${f(idle.p50)} ms, p95 ${f(idle.p95)} ms (${idle.frames} frames)`);
  console.log(`first burst after load (25 lines at once): longest frame ${f(burst.longest)} ms`);
  console.log(`then the burst that first overflows the list (${overflow.lines} lines at once): longest frame ${f(overflow.longest)} ms`);
  if (filter) console.log(`filter under the 20000/s flood: handled in ${f(filter.handled)} ms, next frame drawn after ${f(filter.ms)} ms`);
  console.log("offered/s  secs  delivered%  frame p50 ms  p95 ms  max ms  >50ms  web MiB before  peak  after  rows drawn");
  for (const r of rows) {
    const delivered = (100 * r.lines) / (r.rate * r.elapsed);
    console.log(
      `${String(r.rate).padStart(9)}  ${String(r.secs).padStart(4)}  ${f(delivered, 1).padStart(9)}%` +
        `  ${f(r.p50).padStart(12)}  ${f(r.p95).padStart(6)}  ${f(r.max).padStart(6)}  ${String(r.over).padStart(5)}` +
        `  ${f(r.before, 0).padStart(14)}  ${f(r.peak, 0).padStart(4)}  ${f(r.after, 0).padStart(5)}  ${String(r.shown).padStart(10)}`,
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
  console.log("offered/s  secs  browser/window delivered  browser/window frame p95");
  results.window.rows.forEach((w, i) => {
    const b = results.browser.rows[i];
    console.log(
      `${String(w.rate).padStart(9)}  ${String(w.secs).padStart(4)}  ${f(b.lines / b.elapsed / (w.lines / w.elapsed), 2).padStart(23)}x` +
        `  ${f(b.p95 / w.p95, 2).padStart(23)}x`,
    );
  });
}
if (process.env.QIRO_FLOOD_JSON) fs.writeFileSync(process.env.QIRO_FLOOD_JSON, JSON.stringify(results, null, 1));
