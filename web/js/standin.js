// A stand-in for the application behind the page, for the page's own tests and for looking
// at the page without a backend: a few made-up units held in memory that answer the page's
// operations in the application's JSON forms, push log lines and firmware progress through
// the page functions, and never touch a network. It is not part of the shipped bundle.

const MIN_FIRMWARE = '1.0.1';

function versionTuple(v) {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(v ?? '');
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}
function updateRequired(v) {
  const a = versionTuple(v);
  const b = versionTuple(MIN_FIRMWARE);
  if (!a) return false;
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i];
  return false;
}

const ROLE_NAMES = ['COORDINATOR', 'ROUTER', 'RECOVERY'];

export function defaultUnits() {
  return [
    {
      ip: '192.168.68.21', port: 6601, model: 'QIRO Mg24', device_type: 1, is_pro: false,
      hostname: 'qiro-kitchen', mac: '02:51:49:00:37:EC', fw_version: '1.2.0', role: 0,
      bridge_mode: 0, proto_version: 2309, recovery: false, peer_ip: '192.168.68.40',
    },
    {
      ip: '192.168.68.22', port: 6601, model: 'QIRO Mg26 Pro', device_type: 4, is_pro: true,
      hostname: 'qiro-garage', mac: '02:51:49:00:41:10', fw_version: '1.0.0', role: 1,
      bridge_mode: 1, proto_version: 2308, recovery: false, peer_ip: null,
    },
    {
      ip: '192.168.68.23', port: 6601, model: 'QIRO Tovo24', device_type: 2, is_pro: false,
      hostname: '<img src=x onerror=alert(1)>', mac: '02:51:49:00:52:A3', fw_version: '1.1.4',
      role: 2, bridge_mode: 0, proto_version: 2309, recovery: true, peer_ip: null,
    },
  ];
}

function protoStr(p) {
  return `${(p >> 12) & 0xf}.${(p >> 8) & 0xf}.${p & 0xff}`;
}

function discovered(u) {
  return {
    magic: 0x51524f31, device_type: u.device_type, mac: u.mac, ip: u.ip, backbone_port: 6638,
    config_port: u.port, connected_peers: u.peer_ip ? 1 : 0, max_peers: 4,
    fw_version: u.fw_version, bridge_mode: u.bridge_mode, role: u.role, ota_device_id: 90,
    proto_version: u.proto_version, eui64: '02:51:49:FF:FE:00:37:EC', ezsp_version: '7.4.4.0',
    ip_mode: 0, tls_enabled: false, auth_required: false, rawmac_enabled: false,
    hostname: u.hostname, from_ip: u.ip, model: u.model, is_pro: u.is_pro,
    is_recovery: u.role === 2, role_name: ROLE_NAMES[u.role] ?? `UNKNOWN(${u.role})`,
    bridge_mode_name: u.bridge_mode === 1 ? 'REMOTE' : 'MASTER', ip_mode_name: 'DHCP',
    proto_version_str: protoStr(u.proto_version), update_required: updateRequired(u.fw_version),
  };
}

// A unit's `reports` (for example { tx_power: 10 }) are values it goes on reporting whatever
// it acknowledged, as a unit whose firmware ignores a setting does.
function statusOf(unit) {
  const u = { ...unit, ...unit.reports };
  const recovery = u.recovery;
  return {
    joined: !recovery, channel: 15, pan_id: 0x1a62, target_configured: u.bridge_mode === 1,
    peer_in_neighbor_table: !!u.peer_ip, bridge_mode: u.bridge_mode, active_role: u.role,
    ezsp_connected: true, network_state: recovery ? 4 : 2, ota_device_id: 90,
    boot_reason: u.boot_reason ?? 1, tx_power_dbm: u.tx_power ?? 10, node_id: 0,
    ethernet_mac: u.mac, ip_address: u.ip, firmware_version: u.fw_version,
    eui64: '02:51:49:FF:FE:00:37:EC', proto_version: u.proto_version, ezsp_version: '7.4.4.0',
    ram_total: 262144, flash_total: 1572864, netmask: u.netmask ?? '255.255.255.0',
    gateway: u.gateway ?? '192.168.68.1', dns: u.dns ?? '192.168.68.1', ip_mode: u.ip_mode ?? 0, tls_enabled: false, auth_required: false,
    rawmac_enabled: false, status_code: 0, board_name: 'KEVA-MG24', pcb_revision: 288,
    hostname: u.hostname, factory_certified: true, mfg_rssi_offset: -2, peer_ip: u.peer_ip,
    clients: u.peer_ip
      ? [{ slot: 0, state: 2, peer_node_id: 20257, peer_channel: 15, peer_ip: u.peer_ip,
           uptime_sec: 5321, rx_age_ms: 120 },
         { slot: 1, state: 0, peer_node_id: 0, peer_channel: 0, peer_ip: null,
           uptime_sec: 0, rx_age_ms: 0 }]
      : [],
    tclk_state: 2, role_name: ROLE_NAMES[u.role], bridge_mode_name: u.bridge_mode === 1 ? 'REMOTE' : 'MASTER',
    ip_mode_name: u.ip_mode === 1 ? 'STATIC' : 'DHCP', network_state_name: recovery ? 'RECOVERY' : 'FORMED',
    boot_reason_name: (u.boot_reason ?? 1) === 11 ? 'OTA_INSTALLED' : 'POWERON',
    is_ota_boot: (u.boot_reason ?? 1) === 11, is_recovery: recovery, has_nvm3: !recovery,
    proto_version_str: protoStr(u.proto_version), pcb_revision_str: '1.2.0', model: u.model,
    update_required: updateRequired(u.fw_version),
  };
}

function configOf(unit) {
  const u = { ...unit, ...unit.reports };
  return {
    version: 1, mode: u.bridge_mode, target_ip: u.master_ip ?? null, target_port: 6601,
    tx_power_dbm: u.tx_power ?? 10, auto_discover: !u.master_ip, role: u.role, ip_mode: 0,
    static_ip: null, static_netmask: null, static_gateway: null, static_dns: null,
    tls_enabled: false, auth_enabled: false, rawmac_enabled: false, hostname: u.hostname,
    role_name: ROLE_NAMES[u.role], bridge_mode_name: u.bridge_mode === 1 ? 'REMOTE' : 'MASTER',
    ip_mode_name: 'DHCP',
  };
}

function telemetryOf(u, tick) {
  const cpu = 120 + Math.round(60 * Math.sin(tick / 5));
  const heapFree = 81824 - Math.round(4000 * Math.sin(tick / 7));
  return {
    uptime_sec: 5400 + tick * 2, heap_free: heapFree, heap_min_free: 70000, heap_total: 131072,
    stack_bridge_min: 1024, stack_worker_min: 768, rx_packets: 43 + tick * 5,
    tx_packets: 38 + tick * 4, rx_bytes: 2064 + tick * 300, err_packets: 0,
    connected_peers: u.peer_ip ? 1 : 0, cpu_total_pct: cpu, cpu_bridge_pct: 41,
    cpu_worker_pct: 30, cpu_zigbee_pct: 52, cpu_idle_pct: 1000 - cpu, ram_total: 262144,
    ezsp_uptime_sec: 5300, bridge_uptime_sec: 5400, ezsp_connected: true, rx_mac_drops: 0,
    buf_alloc_drops: 0, tcp_tx_drops: 0, link_status_rx_count: 12, peer_neighbor_age: 1,
    peer_in_cost: 1, peer_out_cost: 1, peer_lqi: 220, peer_last_rx_age_sec: 1,
    w5500_interrupt_count: 86 + tick, mcu_temperature_c: 38 + Math.round(2 * Math.sin(tick / 9)),
    total_drops: 0, is_peer_in_neighbors: !!u.peer_ip, cpu_total_percent: cpu / 10,
    cpu_bridge_percent: 4.1, cpu_worker_percent: 3.0, cpu_zigbee_percent: 5.2,
    cpu_idle_percent: (1000 - cpu) / 10, heap_used: 131072 - heapFree,
    ram_in_use: 180320, ram_in_use_percent: 68.8,
  };
}

// The stored configuration in the form of a backup document's "config".
function backupConfigOf(u) {
  return {
    hostname: u.hostname, role: u.role === 1 ? 1 : 0, tx_power_dbm: u.tx_power ?? 10,
    mode: u.bridge_mode === 1 ? 1 : 0, master_ip: u.master_ip ?? null, master_port: 6601,
    auto_discover: !u.master_ip, ip_mode: u.ip_mode === 1 ? 'STATIC' : 'DHCP', ip_address: null,
    ip_netmask: null, ip_gateway: null, ip_dns: null,
  };
}

function backupOf(u) {
  return {
    format: 'qiro-unit-config', format_version: 1, app_version: '1.0.0', created: '2027-01-03T09:30:00Z',
    unit: { model: u.model, mac: u.mac, board: 'KEVA-MG24', hostname: u.hostname, firmware_version: u.fw_version },
    config: backupConfigOf(u),
  };
}

const ok = (data = {}) => ({ success: true, ...data });
const fail = (code, message) => ({ success: false, error: `[Error ${code}] ${message}` });

// options: { units, scanMs, language, page (the object that holds the page functions,
// default globalThis), fastMs (delay of firmware steps), restartMs (how long a restart takes
// to be acknowledged, default fastMs), batchMs (delay of each step of a batch unit, default
// fastMs) }. A unit with batchFail set drops its connection in the middle of a batch
// transfer; one with batchOld comes back from it with its old version.
export function createStandIn(options = {}) {
  const units = options.units ?? defaultUnits();
  const page = options.page ?? globalThis;
  const scanMs = options.scanMs ?? 4000;
  const stepMs = options.fastMs ?? 60;
  const restartMs = options.restartMs;
  const calls = [];
  let language = options.language ?? 'en';
  let active = null;
  let tick = 0;
  let saved = [];
  let logs = ['boot: QIRO firmware 1.2.0', 'zigbee: network formed on channel 15'];
  let generation = 0;
  let restartState = { in_progress: false, success: null, disconnected: false, error: null };
  // The file the open-file dialog picks (set with chooseFile); its name says what it holds.
  let pickedFile = options.localFile ?? '/home/user/qiro-mg24-1.3.0.gbl';
  let scanTargets = [];
  // Units that only a scan of targets finds (behind a router).
  const remoteUnits = options.remoteUnits ?? [];
  // The file the restore dialog picks: { name, document } (set with chooseBackup).
  let pickedBackup = null;
  const batchMs = options.batchMs ?? stepMs;
  let batchState = null;
  let otaState = { in_progress: false, state: 'IDLE', stage: 'idle', percent: 0, bytes_written: 0,
    total_size: 0, error: null, complete: false };
  const find = (ip, port) => units.find((u) => u.ip === ip && u.port === port);
  const notify = (fn, arg) => page[fn] && page[fn](arg);
  const later = (ms, f) => setTimeout(f, ms);

  const ops = {
    get_app_info: () => ({ app_version: '1.0.0', proto_version: '0.9.5',
      build: { commit: '0123456789abcdef0123456789abcdef01234567', time: '2026-12-21T04:00:00Z',
        target: 'Linux x64' }, min_firmware_version: MIN_FIRMWARE }),
    get_ui_settings: () => ok({ language }),
    set_language: (code) => {
      const known = ['cs', 'de', 'el', 'en', 'es', 'fr', 'hu', 'it', 'nl', 'pl', 'pt', 'sk', 'th', 'uk'];
      if (!known.includes(code)) return fail(502, `Unsupported UI language '${code}'`);
      language = code;
      return ok({ language });
    },
    get_saved_devices: () => ok({ devices: saved }),
    forget_device: (ip) => {
      if (!saved.some((d) => d.ip === ip)) return fail(504, `${ip} is not in the saved units list`);
      saved = saved.filter((d) => d.ip !== ip);
      return ok({ devices: saved });
    },
    // Answers come in the order the units happen to reply, not in address order.
    discover_devices: () =>
      new Promise((resolve) => later(scanMs, () => resolve([...units].reverse().map((u) => ({ ...discovered(u), last_seen: Date.now() / 1000 }))))),
    get_cached_devices: () => [],
    get_scan_targets: () => ok({ targets: scanTargets }),
    set_scan_targets: (targets) => {
      scanTargets = targets.map((x) => x.trim()).filter(Boolean);
      return ok({ targets: scanTargets, addresses: scanTargets.length });
    },
    discover_targets: (targets) =>
      new Promise((resolve) => later(scanMs, () => resolve(targets.length ? remoteUnits.map(discovered) : []))),
    export_unit_config: () => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(207, 'NVM3 configuration is not supported in Recovery Mode');
      return ok({ document: backupOf(active), default_name: `${active.hostname}-2027-01-03.json` });
    },
    import_unit_config: (doc) => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(207, 'NVM3 configuration is not supported in Recovery Mode');
      if (doc?.format_version !== 1) {
        return fail(221, `Invalid configuration document: format version ${JSON.stringify(doc?.format_version)} is not supported (this version reads 1)`);
      }
      const current = backupConfigOf(active);
      const differences = Object.keys(current)
        .filter((k) => JSON.stringify(current[k]) !== JSON.stringify(doc.config[k]))
        .filter((k) => !(k === 'master_ip' && doc.config.auto_discover))
        .map((k) => ({ setting: k, current: current[k], document: doc.config[k] }));
      return ok({ differences, document_model: doc.unit.model, unit_model: active.model,
        other_model: doc.unit.model !== active.model });
    },
    apply_unit_config: (doc, confirm = false) => {
      const compared = ops.import_unit_config(doc);
      if (!compared.success) return compared;
      if (compared.other_model && !confirm) {
        return { ...fail(222, `The document was made for a ${compared.document_model}, this unit is a ${compared.unit_model}; confirm to apply it anyway`), ...compared, success: false };
      }
      const refused = active.refuse ?? [];
      const fields = { hostname: 'hostname', role: 'role', tx_power_dbm: 'tx_power', mode: 'bridge_mode', master_ip: 'master_ip' };
      const results = compared.differences.map((d) => {
        if (refused.includes(d.setting)) {
          return { setting: d.setting, document: d.document, success: false, read_back: d.current,
            error: `[Error 223] ${d.setting} read back as ${JSON.stringify(d.current)}, not ${JSON.stringify(d.document)}` };
        }
        if (fields[d.setting]) active[fields[d.setting]] = d.document;
        return { setting: d.setting, document: d.document, success: true, read_back: d.document };
      });
      const failed = results.filter((r) => !r.success).length;
      return failed ? { ...fail(224, `Failed on ${failed} of ${results.length} settings`), results } : ok({ results });
    },
    export_units_config: (targets) => {
      const units = targets.map((x) => {
        const u = find(x.ip, x.port);
        if (!u) return { ip: x.ip, port: x.port, success: false, error: '[Error 220] Configuration backup failed: Connection refused' };
        if (u.recovery) return { ip: x.ip, port: x.port, success: false, error: '[Error 207] NVM3 configuration is not supported in Recovery Mode' };
        return { ip: x.ip, port: x.port, success: true, document: backupOf(u) };
      });
      return ok({ document: { format: 'qiro-fleet-config', format_version: 1, app_version: '1.0.0',
        created: '2027-01-03T09:30:00Z', units }, default_name: 'fleet-2027-01-03.json',
        failed: units.filter((u) => !u.success).length });
    },
    select_config_file: () => (pickedBackup
      ? ok({ file_name: pickedBackup.name, document: pickedBackup.document })
      : { success: false, cancelled: true }),
    get_local_network: () => ok({ address: '192.168.68.78', network: '192.168.68.0/22', ip_prefix: '192.168.68.' }),
    connect_bridge: (host, port = 6601) => {
      const u = find(host, port);
      if (!u) return fail(102, 'Connection error: Connection refused');
      if (u.rebooting || u.gone) return fail(102, 'Connection error: Connection refused');
      active = u;
      saved = [{ ip: u.ip, port: u.port, hostname: u.hostname, model: u.model, mac: u.mac,
        fw_version: u.fw_version, mode: u.bridge_mode === 1 ? 'REMOTE' : 'MASTER',
        role: ROLE_NAMES[u.role], is_pro: u.is_pro, last_connected: 1797820800 },
        ...saved.filter((d) => d.ip !== u.ip)];
      return ok({ host, port, status: statusOf(u), config: u.recovery ? null : configOf(u),
        telemetry: telemetryOf(u, tick) });
    },
    disconnect_bridge: () => { active = null; return ok(); },
    get_status: () => (active ? ok({ status: statusOf(active) }) : fail(101, 'Not connected to a device')),
    get_telemetry: () => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.gone) return fail(206, 'Telemetry query failed: Connection reset by peer');
      return ok({ telemetry: telemetryOf(active, ++tick) });
    },
    get_config: () => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(207, 'NVM3 configuration is not supported in Recovery Mode');
      return ok({ config: configOf(active) });
    },
    save_config: (mode, targetIp, autoDiscover = false) => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(207, 'NVM3 configuration is not supported in Recovery Mode');
      if (mode !== 1 && autoDiscover) return fail(216, 'Auto-Discover is only available in REMOTE mode');
      active.bridge_mode = mode === 1 ? 1 : 0;
      active.master_ip = autoDiscover ? null : targetIp;
      return ok({ config: configOf(active) });
    },
    set_network_config: (mode, ip = null, netmask = null, gateway = null, dns = null) => {
      if (!active) return fail(101, 'Not connected to a device');
      const m = String(mode).trim().toUpperCase();
      if ((m === 'STATIC' || m === '1') && !ip) return fail(210, 'Static IP address must be provided');
      if (!['STATIC', '1', 'DHCP', '0'].includes(m)) return fail(211, `Invalid IP mode '${mode}'. Must be 'DHCP' or 'STATIC'`);
      // The new settings are reported at once; the unit stays reachable where it was.
      const isStatic = m === 'STATIC' || m === '1';
      Object.assign(active, { ip_mode: isStatic ? 1 : 0, netmask: netmask ?? undefined, gateway: gateway ?? undefined, dns: dns ?? undefined });
      return ok({ ip_mode: isStatic ? 'STATIC' : 'DHCP', ip });
    },
    set_hostname: (name) => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(207, 'NVM3 configuration is not supported in Recovery Mode');
      const trimmed = name.trim();
      if ([...trimmed].length > 31) return fail(214, 'Hostname exceeds maximum length of 31 characters');
      active.hostname = trimmed;
      return ok({ hostname: trimmed });
    },
    set_role: (role) => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(305, 'Role switching is not supported in Recovery Mode');
      active.role = role === 1 ? 1 : 0;
      return ok({ status: statusOf(active) });
    },
    set_tx_power: (p) => {
      if (!active) return fail(101, 'Not connected to a device');
      if (active.recovery) return fail(306, 'TX Power setting is not supported in Recovery Mode');
      if (p < -30 || p > 30) return fail(302, 'Set TX power failed: TX power must be between -30 and +30 dBm');
      active.tx_power = p;
      return ok();
    },
    reset_target: () => {
      if (!active) return fail(101, 'Not connected to a device');
      active.master_ip = null;
      return ok();
    },
    // The unit's stored settings go back to their defaults.
    reset_nvram: () => {
      if (!active) return fail(101, 'Not connected to a device');
      Object.assign(active, { hostname: `qiro-${active.mac.slice(-5).replace(':', '').toLowerCase()}`,
        bridge_mode: 0, master_ip: null, role: 0, tx_power: 10 });
      return ok();
    },
    ping: () => (active ? ok() : fail(101, 'Not connected to a device')),
    zigbee_network_action: (action, targets) => {
      if (action !== 'join' && action !== 'leave') return fail(314, `Unknown Zigbee network action '${action}'`);
      if (!targets || targets.length === 0) return fail(315, 'No unit selected');
      const results = targets.map((t) => {
        const u = find(t.ip, t.port);
        if (!u) return { ip: t.ip, success: false, error: `[Error ${action === 'join' ? 303 : 304}] Trigger ${action === 'join' ? 'steer' : 'leave'} failed: Connection refused` };
        if (u.recovery) return { ip: t.ip, success: false, error: action === 'join' ? '[Error 307] Network steering is not supported in Recovery Mode' : '[Error 308] Network leave is not supported in Recovery Mode' };
        return { ip: t.ip, success: true };
      });
      const failed = results.filter((r) => !r.success).length;
      return failed ? { success: false, error: `[Error 316] Failed on ${failed} of ${targets.length} units`, results } : ok({ results });
    },
    steer_peer: () => {
      if (!active) return fail(101, 'Not connected to a device');
      if (!active.peer_ip) return fail(320, 'Permit Join on the peer unit failed: No tunnel peer is connected, or the firmware is older than protocol 0.9.4; Steer not sent');
      return ok({ peer_ip: active.peer_ip });
    },
    reset_peer_nvram: () => {
      if (!active) return fail(101, 'Not connected to a device');
      if (!active.peer_ip) return fail(319, 'Factory Reset of the peer unit failed: No tunnel peer is connected, or the firmware is older than protocol 0.9.4; Reset not sent');
      return ok({ peer_ip: active.peer_ip });
    },
    restart: () => {
      if (!active) return fail(101, 'Not connected to a device');
      if (restartState.in_progress) return fail(313, 'Restart already in progress');
      const u = active;
      restartState = { in_progress: true, success: null, disconnected: false, error: null, host: u.ip, generation: ++generation };
      later(restartMs ?? stepMs, () => {
        active = null;
        u.rebooting = true;
        later(stepMs * 5, () => { u.rebooting = false; });
        restartState = { ...restartState, in_progress: false, success: true, disconnected: true };
        notify('onRestartComplete', { ...restartState });
      });
      return ok({ pending: true });
    },
    get_restart_status: () => ({ ...restartState }),
    check_firmware_update: (channel = 'stable') => {
      if (!active) return fail(101, 'Not connected to a device');
      const all = [
        { version: '1.3.0', link: 'https://updates.invalid/mg24/1.3.0.gbl', notes: 'Faster tunnel reconnects.\n<b>not bold</b>', prod: true, date: '2026-11-02', size: 412345, update_required: false },
        { version: '1.3.1-beta', link: 'https://updates.invalid/mg24/1.3.1-beta.gbl', notes: 'Test build', prod: false, date: '2026-12-01', size: 415000, update_required: false },
      ];
      const list = channel === 'stable' ? all.filter((f) => f.prod) : all;
      return ok({ firmwares: list, channel });
    },
    select_local_firmware_file: () => ok({ file_path: pickedFile, file_name: pickedFile.split('/').pop(), file_size: 412345 }),
    // A web page is no image, "mg26" in the name an image for the other board, "diy" one for
    // any board; every stand-in unit is a KEVA-MG24 board.
    inspect_firmware_file: (filePath) => {
      const name = filePath.split('/').pop();
      const page = /\.html?$/.test(name);
      const product = page ? null : /diy/i.test(name) ? 'DIY' : /mg26/i.test(name) ? 'KEVA-MG26' : 'KEVA-MG24';
      const model = active ? 'KEVA-MG24' : null;
      const matches = product && model ? product === 'DIY' || product === model : null;
      return ok({ file_path: filePath, file_name: name, file_size: 412345, is_gbl: !page,
        problem: page ? 'Not a GBL image: the file is a web page' : null, product_id: product, unit_model: model,
        matches, mismatch: matches === false ? `Firmware image is for '${product}', but target device is '${model}' (OTA ID 90)` : null });
    },
    start_firmware_flash: (sourceType, filePath) => {
      if (!active) return fail(101, 'Not connected to a device');
      if (otaState.in_progress) return fail(406, 'Firmware upgrade already in progress');
      // A saved web page in place of an image is refused before the transfer.
      if (sourceType === 'local' && /\.html?$/.test(filePath)) {
        otaState = { ...otaState, in_progress: false, state: 'ERROR', stage: 'Upgrade halted on error', error: '[Error 407] Firmware file contains HTML instead of a GBL binary (download was likely redirected to an SSO login portal)' };
        later(stepMs, () => notify('onOtaProgress', { ...otaState }));
        return ok();
      }
      const u = active;
      const total = 8192;
      otaState = { in_progress: true, state: 'PREPARING', stage: 'Starting firmware flash...', percent: 0, bytes_written: 0, total_size: 0, error: null, complete: false };
      const steps = [
        { state: sourceType === 'online' ? 'DOWNLOADING' : 'PREPARING', stage: sourceType === 'online' ? 'Downloading firmware image...' : 'Loading qiro-mg24-1.3.0.gbl...', percent: 0 },
        { state: 'PREPARING', stage: 'Initializing flash storage slot...', total_size: total, bytes_written: 0, percent: 0 },
        { state: 'PREPARING', stage: 'Erasing flash slot...' },
        ...[25, 50, 75, 100].map((p) => ({ state: 'FLASHING', stage: `${p}%`, percent: p, bytes_written: (total * p) / 100, total_size: total })),
        { state: 'VERIFYING', stage: 'Verifying GBL image...' },
        { state: 'REBOOTING', stage: 'Rebooting and installing firmware...' },
        { state: 'REBOOTING', stage: 'Firmware verified. Device is rebooting into the new image...', bytes_written: total, total_size: total, percent: 100, in_progress: false, complete: true, error: null },
      ];
      steps.forEach((s, i) => later(stepMs * (i + 1), () => {
        otaState = { ...otaState, ...s };
        if (otaState.complete) {
          u.fw_version = '1.3.0';
          u.boot_reason = 11;
          active = null;
          u.rebooting = true;
          later(stepMs * 5, () => { u.rebooting = false; });
        }
        notify('onOtaProgress', { ...otaState });
      }));
      return ok();
    },
    get_ota_progress: () => ({ ...otaState }),
    // A batch runs each unit through the application's stages, one at a time; a unit not
    // among the stand-in's does not answer.
    start_batch_update: (targets, source, opts = {}) => {
      if (!targets || targets.length === 0) return fail(601, 'No unit selected');
      const seen = new Set();
      for (const t of targets) {
        const key = `${t.ip}:${t.port}`;
        if (seen.has(key)) return fail(603, `Unit listed twice: ${key}`);
        seen.add(key);
      }
      if (batchState?.running) return fail(606, 'A batch update is already running');
      const version = source?.type === 'online' ? '1.3.0' : (source?.version || null);
      const id = (batchState?.id ?? 0) + 1;
      const started = Date.now() / 1000;
      batchState = {
        id, running: true, cancel_requested: false, stop_running: false, source, options: { only_needed: true, parallel: 1, ...opts },
        image: source?.type === 'local' ? { file_name: (source.file_path ?? '').split('/').pop(), product_id: 'KEVA-MG24', version, size: 412345 } : null,
        summary: null, started_at: started, finished_at: null,
        units: targets.map((t) => ({ ip: t.ip, port: t.port, name: t.name ?? t.ip, state: 'pending', stage: 'waiting', percent: 0,
          bytes_written: 0, total_size: 0, model: null, version_before: null, image_version: null, version_after: null,
          boot_reason: null, error: null, reason: null, started_at: null, finished_at: null, elapsed: null, proof_seconds: null })),
      };
      const sum = () => {
        const count = (st) => batchState.units.filter((u) => u.state === st).length;
        batchState.summary = { total: batchState.units.length, done: batchState.units.filter((u) => !['pending', 'running'].includes(u.state)).length,
          updated: count('updated'), failed: count('failed'), skipped: count('skipped'), cancelled: count('cancelled') };
      };
      const push = () => { sum(); notify('onBatchProgress', structuredClone(batchState)); };
      const finishUnit = (row, state, change) => {
        Object.assign(row, { state, stage: 'done', finished_at: Date.now() / 1000, ...change });
        row.elapsed = row.finished_at - row.started_at;
      };
      const runUnit = (i) => {
        const b = batchState;
        if (b.id !== id) return;
        if (i >= b.units.length || b.cancel_requested) {
          for (const row of b.units) if (row.state === 'pending') finishUnit(row, 'cancelled', { reason: 'Cancelled before it started' });
          b.running = false;
          b.finished_at = Date.now() / 1000;
          push();
          return;
        }
        const row = b.units[i];
        const u = find(row.ip, row.port);
        Object.assign(row, { state: 'running', stage: 'connecting', started_at: Date.now() / 1000 });
        push();
        if (!u) {
          later(batchMs, () => { finishUnit(row, 'failed', { error: `[Error 610] ${row.ip}:${row.port} did not report its status` }); push(); runUnit(i + 1); });
          return;
        }
        row.model = 'KEVA-MG24';
        row.version_before = u.fw_version;
        row.image_version = version;
        if (b.options.only_needed && version && u.fw_version === version) {
          later(batchMs, () => { finishUnit(row, 'skipped', { reason: `Up to date: runs ${u.fw_version}, the image is ${version}` }); push(); runUnit(i + 1); });
          return;
        }
        const percents = [0, 20, 40, 60, 80, 100];
        percents.forEach((p, k) => later(batchMs * (k + 1), () => {
          if (batchState.id !== id || row.state !== 'running') return;
          if (batchState.stop_running) {
            finishUnit(row, 'cancelled', { reason: 'Transfer stopped; the unit keeps its firmware' });
            push();
            runUnit(b.units.length);
            return;
          }
          if (u.batchFail && p === 60) {
            finishUnit(row, 'failed', { error: '[Error 408] Communication timeout during CHUNK: no answer to chunk 41 within 3 s' });
            push();
            runUnit(i + 1);
            return;
          }
          Object.assign(row, { stage: 'transferring', percent: p, total_size: 412345, bytes_written: Math.round(412345 * p / 100) });
          push();
          if (p !== 100) return;
          later(batchMs, () => { row.stage = 'rebooting'; push(); });
          later(batchMs * 2, () => {
            const after = u.batchOld ? u.fw_version : (version ?? '1.3.0');
            Object.assign(row, { stage: 'verifying', version_after: after, boot_reason: 'BOOTLOADER (OTA Success)', proof_seconds: 2.1 });
            if (u.batchOld) {
              finishUnit(row, 'failed', { error: `[Error 609] Update not proven: the unit runs ${after}, not ${version ?? '1.3.0'} (boot reason BOOTLOADER (OTA Success))` });
            } else {
              u.fw_version = after;
              finishUnit(row, 'updated', {});
            }
            push();
            runUnit(i + 1);
          });
        }));
      };
      sum();
      later(0, () => runUnit(0));
      return ok({ batch: structuredClone(batchState) });
    },
    get_batch_update: () => {
      return ok({ batch: batchState ? structuredClone(batchState) : null });
    },
    cancel_batch_update: (stopRunning = false) => {
      if (!batchState?.running) return fail(607, 'No batch update is running');
      batchState.cancel_requested = true;
      if (stopRunning) batchState.stop_running = true;
      return ok({ batch: structuredClone(batchState) });
    },
    apply_to_units: (targets, change, preview = false) => {
      if (!targets || targets.length === 0) return fail(601, 'No unit selected');
      const read = (u, setting) => ({
        tx_power: String(u.tx_power ?? 10), role: ROLE_NAMES[u.role] ?? '', hostname: u.hostname,
        ip_mode: 'DHCP', bridge_mode: u.bridge_mode === 1 ? `REMOTE ${u.master_ip ?? ''}` : 'MASTER',
      })[setting];
      const planned = (n) => ({
        tx_power: String(change.power_dbm), role: ROLE_NAMES[change.role === 1 ? 1 : 0], ip_mode: 'DHCP',
        hostname: String(change.pattern ?? '').replaceAll('{n}', String(n)),
        bridge_mode: change.mode === 1 ? `REMOTE ${change.master_ip}` : 'MASTER',
      })[change.setting];
      if (planned(1) === undefined) return fail(620, `Invalid change: unknown setting '${change.setting}'`);
      const results = targets.map((t, i) => {
        const u = find(t.ip, t.port);
        const row = { ip: t.ip, port: t.port, name: t.name ?? t.ip, success: false, current: null, planned: planned(i + 1), read_back: null, error: null };
        if (!u) return { ...row, error: '[Error 621] Applying the change failed: Connection refused' };
        if (u.recovery) return { ...row, error: '[Error 623] Settings cannot be changed in Recovery Mode' };
        row.current = read(u, change.setting);
        if (preview) return { ...row, success: true };
        if (change.setting === 'tx_power') u.tx_power = change.power_dbm;
        if (change.setting === 'role') u.role = change.role === 1 ? 1 : 0;
        if (change.setting === 'hostname') u.hostname = row.planned;
        if (change.setting === 'bridge_mode') Object.assign(u, { bridge_mode: change.mode, master_ip: change.master_ip ?? null });
        return { ...row, success: true, read_back: read(u, change.setting) };
      });
      const failed = results.filter((r) => !r.success).length;
      const out = failed ? { success: false, error: `[Error 621] Failed on ${failed} of ${targets.length} units` } : ok();
      return { ...out, preview, setting: change.setting, results };
    },
    get_logs: () => ok({ logs: [...logs] }),
    clear_logs: () => { logs = []; return ok(); },
    copy_to_clipboard: () => ok(),
    // As the browser window: the page offers what it saves as a download.
    save_file_dialog: () => ok({ download: true }),
    write_text_file: (filePath) => ({ success: false, error: `[Error 509] Not a file chosen in the save dialog: ${filePath}` }),
  };

  return {
    name: 'stand-in',
    calls,
    units,
    call(method, args) {
      calls.push({ method, args });
      const op = ops[method];
      if (!op) return Promise.reject(new Error(`Unknown operation '${method}'`));
      return Promise.resolve().then(() => op(...args));
    },
    chooseFile(path) {
      pickedFile = path;
    },
    // The backup file the restore dialog picks next: a document, or null for a cancel.
    chooseBackup(name, document) {
      pickedBackup = document ? { name, document } : null;
    },
    backupOf,
    // Pushes a log line from the connected unit, as the application does.
    pushLog(text, timestamp = Date.now() / 1000) {
      logs.push(text);
      if (logs.length > 2000) logs.shift();
      notify('onLogMessage', { text, timestamp });
    },
  };
}
