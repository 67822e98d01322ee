// The start page: shows that the window's script bridge answers, lists what a scan finds and
// the log lines the connected unit pushes. Text from outside is always set as text.
"use strict";
(() => {
  const bridge = () => window.qiroBridge || window.qiroHttpBridge;
  const $ = (id) => document.getElementById(id);
  const status = (text) => { $("status").textContent = text; };
  const item = (list, text) => {
    const li = document.createElement("li");
    li.textContent = text;
    list.append(li);
    return li;
  };

  window.startApp = async () => {
    if (!bridge()) return status("The script bridge is not available.");
    const info = await bridge().get_app_info();
    const dl = $("info");
    dl.replaceChildren();
    for (const [key, value] of Object.entries(info)) {
      const dt = document.createElement("dt");
      dt.textContent = key;
      const dd = document.createElement("dd");
      dd.textContent = value === null ? "none" : typeof value === "object" ? JSON.stringify(value) : String(value);
      dl.append(dt, dd);
    }
    status("Ready");
    window.appStarted = (window.appStarted || 0) + 1;
  };

  window.scanDevices = async () => {
    if (!bridge()) return;
    window.scanStarted = (window.scanStarted || 0) + 1;
    status("Scanning…");
    const units = await bridge().discover_devices();
    const list = $("units");
    list.replaceChildren();
    for (const u of Array.isArray(units) ? units : []) {
      item(list, `${u.ip_address || ""} ${u.hostname || ""} ${u.firmware_version || ""}`);
    }
    status(`Found ${list.children.length} unit(s)`);
  };

  window.onLogMessage = (message) => {
    const log = $("log");
    item(log, message.text);
    while (log.children.length > 500) log.firstElementChild.remove();
  };
  window.onRestartComplete = (state) => status(`Restart: ${state.success ? "done" : state.error || "failed"}`);
  window.onOtaProgress = (state) => status(`Firmware update: ${state.stage || ""} ${state.progress ?? ""}`);
})();
