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

const ok = (data = {}) => ({ success: true, ...data });
const fail = (code, message) => ({ success: false, error: `[Error ${code}] ${message}` });

// options: { units, scanMs, language, page (the object that holds the page functions,
// default globalThis), fastMs (delay of firmware steps), restartMs (how long a restart takes
// to be acknowledged, default fastMs) }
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
      new Promise((resolve) => later(scanMs, () => resolve([...units].reverse().map(discovered)))),
    get_cached_devices: () => [],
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
    // Pushes a log line from the connected unit, as the application does.
    pushLog(text, timestamp = Date.now() / 1000) {
      logs.push(text);
      if (logs.length > 2000) logs.shift();
      notify('onLogMessage', { text, timestamp });
    },
  };
}
