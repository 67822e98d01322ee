// The fleet table with 1,000 announced units in the real window. The app starts with no
// unit on its network; then simulators (the many-units mode, at most 8 units each, the most
// a scan takes from one address) announce 30 units for the baseline, and 1,000 in all for the
// measured run. For each it prints the time from the scan's end (the scan call's answer in
// the page) to the DOM holding the rows and to the next frame painted, for the first scan
// that finds the units (new rows) and a rescan (every row refreshed), and the frame times
// (p50, p95, longest requestAnimationFrame interval) from the rescan's start to a second
// after its rows were shown, while the table scrolls one row per frame. The last lines give
// the 1,000-unit figures as ratios of the 30-unit ones.
//
//   node bench/fleet_table.mjs
// Needs what the end-to-end tests need (root for the private network, Xvfb, WebKitWebDriver,
// a release build in build/).
import { E2E, unavailableReason, waitFor } from "../tests/e2e/harness.mjs";

const reason = unavailableReason();
if (reason) {
  console.error(`fleet_table: cannot run: ${reason}`);
  process.exit(2);
}

// Installed in the page: notes when the scan call answers, when the table's count first
// shows the expected number, and the frames from now until stopped, scrolling the table by a
// row each frame.
const PROBE = `
  const want = arguments[0];
  const p = window.__fleet = { frames: [], running: true, t0: performance.now(), scanEnd: null, dom: null, painted: null, answer: null };
  // The window's bridge is frozen; its calls go out through the script message channel,
  // whose answer to the scan (the JSON text that the bridge then reads) is the scan's end as
  // the page sees it. The units in it are counted once the measurement is over.
  const channel = window.webkit.messageHandlers.qiroBridge;
  if (!window.__fleetPost) {
    window.__fleetPost = channel.postMessage;
    channel.postMessage = function (m) {
      const answer = window.__fleetPost.call(this, m);
      if (m && m.method === 'discover_devices') {
        answer.then((r) => { window.__fleet.scanEnd = performance.now(); window.__fleet.answer = r; });
      }
      return answer;
    };
  }
  const count = document.getElementById('fleet-count');
  const seen = () => {
    if (p.dom === null && p.scanEnd !== null && count.textContent.startsWith('Shown: ' + want.toLocaleString('en') + ' of ')) {
      p.dom = performance.now();
      requestAnimationFrame(() => { p.painted = performance.now(); });
    }
  };
  // A rescan shows the same count before and after: its rows count as shown at the first
  // change of the table's body after the scan answered.
  p.observer = new MutationObserver(seen);
  p.observer.observe(document.getElementById('fleet-table'), { subtree: true, childList: true, characterData: true, attributes: true });
  const table = document.getElementById('fleet-table');
  const tick = (ts) => {
    if (!p.running) return;
    p.frames.push(ts);
    table.scrollTop = (table.scrollTop + 34) % Math.max(1, table.scrollHeight - table.clientHeight);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;
const STOP = `
  const p = window.__fleet; p.running = false; p.observer.disconnect();
  const d = [];
  for (let i = 1; i < p.frames.length; i++) d.push(p.frames[i] - p.frames[i - 1]);
  const longest = d.length ? Math.max(...d) : NaN;
  d.sort((a, b) => a - b);
  const q = (f) => d.length ? d[Math.min(d.length - 1, Math.floor(f * d.length))] : NaN;
  const answer = typeof p.answer === 'string' ? JSON.parse(p.answer) : p.answer;
  return { found: answer?.length, toDom: p.dom - p.scanEnd, toPaint: p.painted - p.scanEnd, frames: d.length,
           p50: q(0.5), p95: q(0.95), max: longest, drawn: document.querySelectorAll('.fleet-row').length };`;

const fmt = (ms) => `${ms.toFixed(1)} ms`;

// Frame times for three seconds with no scan: the page idle, or the table scrolling a row a frame.
const FRAMES = `
  const [scroll, done] = arguments;
  const table = document.getElementById('fleet-table');
  const frames = [];
  const t0 = performance.now();
  const tick = (ts) => {
    frames.push(ts);
    if (scroll) table.scrollTop = (table.scrollTop + 34) % Math.max(1, table.scrollHeight - table.clientHeight);
    if (ts - t0 < 3000) requestAnimationFrame(tick);
    else {
      const d = frames.slice(1).map((f, i) => f - frames[i]).sort((a, b) => a - b);
      const q = (f) => d.length ? d[Math.min(d.length - 1, Math.floor(f * d.length))] : NaN;
      done({ frames: d.length, p50: q(0.5), p95: q(0.95), max: d.length ? d[d.length - 1] : NaN });
    }
  };
  requestAnimationFrame(tick);`;

async function frames(wd, scroll, label) {
  const f = await wd.executeAsync(FRAMES, [scroll]);
  console.log(`  ${label}: ${f.frames} frames, p50 ${fmt(f.p50)}, p95 ${fmt(f.p95)}, longest ${fmt(f.max)}`);
  return f;
}

async function scanAndMeasure(wd, want) {
  await wd.execute(PROBE, [want]);
  await wd.execute("document.getElementById('scan').click()");
  await waitFor(() => wd.execute("return window.__fleet.painted !== null"), { timeoutMs: 60000, what: `${want} rows shown` })
    .catch(async (e) => {
      const seen = await wd.execute("const p = window.__fleet; return JSON.stringify({ scanEnd: p.scanEnd, answered: p.answer !== null, dom: p.dom, count: document.getElementById('fleet-count').textContent, patched: window.webkit.messageHandlers.qiroBridge.postMessage === window.__fleetPost })");
      throw new Error(`${e.message}; the page: ${seen}`);
    });
  // A second of frames after the rows were shown.
  await wd.executeAsync("const done = arguments[0]; setTimeout(done, 1000)");
  return wd.execute(STOP);
}

async function phase(env, wd, sims, want, label) {
  const first = await scanAndMeasure(wd, want);
  const again = await scanAndMeasure(wd, want);
  console.log(`${label}: ${sims} simulators, ${first.found} units found`);
  const scrolling = await frames(wd, true, "frames scrolling a row a frame, no scan");
  console.log(`  first scan: scan end -> rows in the DOM ${fmt(first.toDom)}, -> painted ${fmt(first.toPaint)}`);
  console.log(`  rescan:     scan end -> rows in the DOM ${fmt(again.toDom)}, -> painted ${fmt(again.toPaint)}`);
  console.log(`  frames during the rescan (scrolling a row a frame): ${again.frames} frames, p50 ${fmt(again.p50)}, p95 ${fmt(again.p95)}, longest ${fmt(again.max)}; rows drawn ${again.drawn}`);
  return { first, again, scrolling };
}

const env = await E2E.start();
try {
  const wd = await env.startApp();
  await wd.setTimeouts({ script: 60000, pageLoad: 30000 });
  await wd.setWindowRect({ width: 1240, height: 840 });
  // The start-up scan finds nobody: the units come later.
  await waitFor(async () => /^Shown: 0 of 0/.test((await wd.execute("return document.getElementById('fleet-count')?.textContent ?? ''"))) &&
    (await wd.execute("return !document.getElementById('scan').disabled")), { timeoutMs: 30000, what: "the start-up scan" });

  console.log("the page with an empty table (this machine's frame floor):");
  await frames(wd, false, "frames idle");
  let sims = 0;
  const announce = async (count, from) => {
    for (let done = 0; done < count; done += 8, sims++) {
      const n = Math.min(8, count - done);
      const k = from + sims;
      await env.startUnit(["--quiet", "--hostname", `bench-${k}`, "--ip", `10.150.${k}.1`, "--announce-units", String(n),
        "--mac", `02:52:00:${(k >> 8).toString(16).padStart(2, "0")}:${(k & 255).toString(16).padStart(2, "0")}:00`]);
    }
  };
  await announce(30, 0);
  const base = await phase(env, wd, sims, 30, "baseline, 30 units");
  await announce(970, 0);
  const big = await phase(env, wd, sims, 1000, "1,000 units");
  const r = (a, b) => (a / b).toFixed(2);
  console.log("ratios, 1,000 units / 30 units (same run):");
  console.log(`  first scan to painted ${r(big.first.toPaint, base.first.toPaint)}, rescan to painted ${r(big.again.toPaint, base.again.toPaint)}, frame p95 during the rescan ${r(big.again.p95, base.again.p95)}, frame p95 scrolling ${r(big.scrolling.p95, base.scrolling.p95)}`);
} finally {
  await env.close();
}
