// Window start-up benchmark: the app (qiro-config) against a bare WebKitGTK window of our own
// (bench_bare_window) loading the same page, five runs each, alternating, inside a private
// network namespace under Xvfb (the app scans on load). For each it prints the time from exec
// to the evaluated start-up script (startApp, then scanDevices) and the peak memory (VmHWM)
// of the UI process and of its web process, then the app/bare ratios of the medians.
//   node bench/window/startup.mjs [runs]
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { E2E, appBinary, sourceDir, sleep, unavailableReason } from "../../tests/e2e/harness.mjs";

const runs = Number(process.argv[2] || 5);
const bareBinary = process.env.QIRO_BARE_WINDOW || path.join(path.dirname(appBinary), "bench_bare_window");
const page = path.join(sourceDir, "web", "index.html");

function peakKiB(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function webProcessOf(pid) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(stat);
      if (m && Number(m[2]) === pid && m[1].startsWith("WebKitWebProces")) return Number(entry);
    } catch {
      /* gone */
    }
  }
  return null;
}

async function measure(env, ns, argv) {
  const started = performance.now();
  const child = spawn("ip", ["netns", "exec", ns, ...argv], {
    env: { ...process.env, ...env.guiEnv() },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const lines = readline.createInterface({ input: child.stderr });
  const startup = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${argv[0]} did not start in 30 s`)), 30000);
    lines.on("line", (line) => {
      if (line.includes("Start-up script evaluated")) {
        clearTimeout(timer);
        resolve(performance.now() - started);
      }
    });
  });
  // Let the page settle (the scan's first probes, the first layout) before reading the peaks.
  await sleep(1500);
  const web = webProcessOf(child.pid);
  const result = { startupMs: startup, uiKiB: peakKiB(child.pid), webKiB: web ? peakKiB(web) : 0 };
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
  return result;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const skip = unavailableReason();
if (skip) {
  console.log(`skipped: ${skip}`);
  process.exit(0);
}
if (!fs.existsSync(bareBinary)) {
  console.log(`skipped: no ${bareBinary} (build the bench targets)`);
  process.exit(0);
}

const env = await E2E.start();
try {
  const node = env.addNode();
  const results = { app: [], bare: [] };
  for (let i = 0; i < runs; i++) {
    results.bare.push(await measure(env, node.ns, [bareBinary, page]));
    results.app.push(await measure(env, node.ns, [appBinary, "--debug"]));
  }
  const row = (name, rs) =>
    `${name.padEnd(6)} startup ${median(rs.map((r) => r.startupMs)).toFixed(0).padStart(5)} ms` +
    `   UI RSS peak ${(median(rs.map((r) => r.uiKiB)) / 1024).toFixed(1).padStart(6)} MiB` +
    `   web RSS peak ${(median(rs.map((r) => r.webKiB)) / 1024).toFixed(1).padStart(6)} MiB`;
  console.log(`window start-up, median of ${runs} runs each (page ${page})`);
  console.log(row("bare", results.bare));
  console.log(row("app", results.app));
  const ratio = (key) => median(results.app.map((r) => r[key])) / median(results.bare.map((r) => r[key]));
  console.log(
    `ratio app/bare: startup ${ratio("startupMs").toFixed(2)}x, UI memory ${ratio("uiKiB").toFixed(2)}x, ` +
      `web memory ${ratio("webKiB").toFixed(2)}x (goal: each within 1.2x)`,
  );
  for (const [name, rs] of Object.entries(results)) {
    console.log(`${name} runs: ${rs.map((r) => `${r.startupMs.toFixed(0)}ms/${(r.uiKiB / 1024).toFixed(0)}/${(r.webKiB / 1024).toFixed(0)}MiB`).join("  ")}`);
  }
} finally {
  await env.close();
}
