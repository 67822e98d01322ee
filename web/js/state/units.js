// The units the sidebar and the fleet list: found by scans, saved, typed in by address; what
// each last said of itself; the one selection that Zigbee actions and batch work act on.
import { computed, effect, signal } from '@preact/signals';
import { message } from '../i18n.js';
import { isValidTarget, parseIPv4 } from '../validate.js';
import { createTargets } from '../targets.js';

export const SCAN_SECONDS = 4.0;

export function unitKey(u) {
  return `${u.ip}:${u.port ?? u.config_port ?? 6601}`;
}

export function createUnits({ call, toast }) {
  const scan = signal({ running: false, startedAt: 0, error: null });
  const discovered = signal([]); // discovered unit objects, newest scan merged in
  const saved = signal([]);
  const savedError = signal(null);
  const localNetwork = signal(null);
  const manual = signal({ host: '', port: '6601' });
  // Addresses, ranges and blocks beyond the local segment, scanned beside every broadcast.
  const scanTargets = createTargets(call);
  // Units ticked for Zigbee actions, as "ip:port" keys.
  const selection = signal(new Set());
  // What each unit last said of itself (hostname, model, mode, role, firmware), by "ip:port",
  // from its status and configuration read over the connection or its answer to a scan: the
  // found and saved lists show it at once.
  const reported = signal({});
  // The last scan's report of the answers its bounds turned away, or null.
  const discoveryFlood = signal(null);

  // A report belongs to the scan it came with: the next scan starts without one.
  effect(() => {
    if (scan.value.running) discoveryFlood.value = null;
  });

  // Called by the application when a scan ignored answers.
  function onDiscoveryFlood(report) {
    discoveryFlood.value = report && typeof report === 'object' ? report : null;
  }

  function applySaved(r) {
    if (r?.success) {
      saved.value = r.devices;
      savedError.value = null;
    } else {
      savedError.value = r?.error ?? null;
    }
  }

  // A report that changes nothing leaves the lists as they are (a batch reports its units
  // on every snapshot).
  function noteReports(entries) {
    const current = reported.peek();
    const changed = entries.filter(([key, what]) => Object.keys(what).some((f) => current[key]?.[f] !== what[f]));
    if (!changed.length) return;
    const next = { ...current };
    for (const [key, what] of changed) next[key] = { ...next[key], ...what };
    reported.value = next;
  }

  // The units found, one per address, in address order, so the list keeps its order
  // however the answers of a scan arrive.
  function mergeDiscovered(list) {
    const byIp = new Map(discovered.value.map((d) => [d.ip, d]));
    for (const d of list) byIp.set(d.ip, d);
    noteReports(list.map((d) => [unitKey({ ip: d.ip, port: d.config_port }), {
      hostname: d.hostname, model: d.model, mode: d.bridge_mode_name, role: d.role_name,
      fw_version: d.fw_version, is_recovery: !!d.is_recovery, update_required: !!d.update_required,
    }]));
    const order = (ip) => parseIPv4(ip ?? '')?.reduce((n, b) => n * 256 + b, 0) ?? Infinity;
    discovered.value = [...byIp.values()].sort((x, y) => order(x.ip) - order(y.ip));
  }

  async function scanDevices() {
    if (scan.value.running) return;
    scan.value = { running: true, startedAt: Date.now(), error: null };
    try {
      // The stored targets are probed at the same time; their failure is told beside the
      // broadcast's result, which stands on its own.
      let targetsError = null;
      const [list, beyond] = await Promise.all([
        call('discover_devices', SCAN_SECONDS),
        scanTargets.scan(SCAN_SECONDS).catch((e) => {
          targetsError = e.message;
          return [];
        }),
      ]);
      const found = [...(Array.isArray(list) ? list : []), ...(Array.isArray(beyond) ? beyond : [])];
      mergeDiscovered(found);
      scan.value = { running: false, startedAt: 0, error: targetsError, last: found.length };
    } catch (e) {
      scan.value = { running: false, startedAt: 0, error: e.message };
    }
  }

  function toggleSelected(key) {
    const next = new Set(selection.value);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    selection.value = next;
  }

  async function forgetSaved(ip) {
    const r = await call('forget_device', ip).catch((e) => ({ success: false, error: e.message }));
    if (r.success) {
      saved.value = r.devices;
      toast(message('units.forgotten', { ip }));
    } else {
      toast(r.error, false);
    }
  }

  // The selected units as targets of a network action, from the sidebar's lists.
  const selectedTargets = computed(() => {
    const all = new Map();
    for (const d of saved.value) all.set(unitKey(d), { ip: d.ip, port: d.port ?? 6601 });
    for (const d of discovered.value) all.set(unitKey({ ip: d.ip, port: d.config_port }), { ip: d.ip, port: d.config_port });
    return [...selection.value].map((k) => all.get(k)).filter(isValidTarget);
  });

  // The name a unit is known by, for result tables: the hostname it last reported, or its
  // model, or nothing.
  function unitName(ip, port) {
    const r = reported.value[unitKey({ ip, port })];
    const d = saved.value.find((x) => x.ip === ip && (x.port ?? 6601) === port);
    return r?.hostname || d?.hostname || r?.model || d?.model || '';
  }

  return {
    scan, discovered, saved, savedError, localNetwork, manual, scanTargets, selection, reported, discoveryFlood,
    selectedTargets, onDiscoveryFlood, applySaved, noteReports, mergeDiscovered, scanDevices, toggleSelected,
    forgetSaved, unitName,
  };
}
