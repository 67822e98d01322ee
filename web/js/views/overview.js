// The connected unit at a glance: identity, Zigbee network, tunnel clients and live
// telemetry with plots of CPU, heap and temperature.
import { html, Box, Row, Button } from './common.js';
import { Plot } from './plot.js';
import { t } from '../i18n.js';
import {
  bootReasonText, enumText, formatBytes, formatDbm, formatDuration, formatHex16, formatPercent,
  formatTemperature, orDash, yesNo,
} from '../format.js';
import { useApp } from './context.js';

const CLIENT_STATES = ['disconnected', 'connected', 'attached'];

function Identity({ s }) {
  const { connection } = useApp();
  const c = connection.value;
  return html`<${Box} title=${t('overview.identity')}>
    <${Row} id="model" label=${t('overview.model')} value=${orDash(s.model)} />
    <${Row} id="board" label=${t('overview.board')} value=${orDash(s.board_name)} />
    <${Row} id="pcb" label=${t('overview.pcb_revision')} value=${orDash(s.pcb_revision_str)} />
    <${Row} id="mac" label=${t('overview.mac')} value=${orDash(s.ethernet_mac)} mono />
    <${Row} id="eui64" label=${t('overview.eui64')} value=${orDash(s.eui64)} mono />
    <${Row} id="address" label=${t('overview.address')} value=${`${orDash(s.ip_address)} (${enumText('ipmode', s.ip_mode_name)})`} mono />
    <${Row} id="netmask" label=${t('overview.netmask')} value=${orDash(s.netmask)} mono />
    <${Row} id="gateway" label=${t('overview.gateway')} value=${orDash(s.gateway)} mono />
    <${Row} id="dns" label=${t('overview.dns')} value=${orDash(s.dns)} mono />
    <${Row} id="hostname" label=${t('overview.hostname')} value=${orDash(s.hostname)} />
    <${Row} id="firmware" label=${t('overview.firmware')} value=${orDash(s.firmware_version)} />
    <${Row} id="ezsp" label=${t('overview.ezsp_version')} value=${orDash(s.ezsp_version)} />
    <${Row} id="protocol" label=${t('overview.protocol_version')} value=${orDash(s.proto_version_str)} />
    <${Row} id="boot" label=${t('overview.boot_reason')} value=${bootReasonText(s.boot_reason_name)} />
    <${Row} id="endpoint" label=${t('overview.connected_via')} value=${`${c.host}:${c.port}`} mono />
  <//>`;
}

function Zigbee({ s }) {
  return html`<${Box} title=${t('overview.zigbee')}>
    <${Row} id="role" label=${t('overview.role')} value=${enumText('role', s.role_name)} />
    <${Row} id="network_state" label=${t('overview.network_state')} value=${enumText('netstate', s.network_state_name)} />
    <${Row} id="channel" label=${t('overview.channel')} value=${orDash(s.channel)} />
    <${Row} id="pan_id" label=${t('overview.pan_id')} value=${formatHex16(s.pan_id)} mono />
    <${Row} id="node_id" label=${t('overview.node_id')} value=${formatHex16(s.node_id)} mono />
    <${Row} id="tx_power" label=${t('overview.tx_power')} value=${formatDbm(s.tx_power_dbm)} />
    <${Row} id="tunnel_mode" label=${t('overview.tunnel_mode')} value=${enumText('mode', s.bridge_mode_name)} />
    <${Row} id="peer" label=${t('overview.peer')} value=${orDash(s.peer_ip)} mono />
  <//>`;
}

function Clients({ clients }) {
  return html`<${Box} title=${t('overview.clients')}>
    ${clients.length === 0
      ? html`<p class="empty pad">${t('overview.no_clients')}</p>`
      : html`<div class="table-wrap" tabindex="0"><table class="table" id="clients">
          <thead><tr>
            <th scope="col">${t('overview.client_slot')}</th>
            <th scope="col">${t('overview.client_state')}</th>
            <th scope="col">${t('overview.client_ip')}</th>
            <th scope="col">${t('overview.client_node')}</th>
            <th scope="col">${t('overview.channel')}</th>
            <th scope="col">${t('overview.client_uptime')}</th>
            <th scope="col">${t('overview.client_rx_age')}</th>
          </tr></thead>
          <tbody>${clients.map((c) => html`<tr key=${c.slot}>
            <td>${c.slot}</td>
            <td>${CLIENT_STATES[c.state] ? t(`overview.client_${CLIENT_STATES[c.state]}`) : String(c.state)}</td>
            <td class="mono">${orDash(c.peer_ip)}</td>
            <td class="mono">${formatHex16(c.peer_node_id)}</td>
            <td>${c.peer_channel || '—'}</td>
            <td>${formatDuration(c.uptime_sec)}</td>
            <td>${c.state ? `${c.rx_age_ms} ms` : '—'}</td>
          </tr>`)}</tbody>
        </table></div>`}
  <//>`;
}

// Live plots of the last minutes, each headed by its current value.
function LivePlots() {
  const { telemetry, telemetryHistory, telemetryError, autoRefresh, refreshTelemetry } = useApp();
  const tm = telemetry.value;
  const h = telemetryHistory.value;
  const toggle = html`<label class="switch-label">
      <input type="checkbox" id="auto-refresh" checked=${autoRefresh.value}
        onChange=${(e) => (autoRefresh.value = e.currentTarget.checked)} />
      ${t('overview.auto_refresh')}
    </label>
    <${Button} onClick=${refreshTelemetry}>${t('common.refresh')}<//>`;
  const cell = (label, now, values, color, format) => html`<div class="plot-cell">
      <h4><span>${label}</span><span class="plot-now">${now}</span></h4>
      <${Plot} label=${label} times=${h.t} values=${values} color=${color} format=${format} />
    </div>`;
  return html`<${Box} title=${t('overview.telemetry')} actions=${toggle}>
    ${telemetryError.value ? html`<p class="field-error pad">${telemetryError.value}</p>` : null}
    <div class="plots">
      ${cell(t('overview.cpu'), tm ? formatPercent(tm.cpu_total_percent) : '—', h.cpu, '#78aeed', (v) => formatPercent(v))}
      ${cell(t('overview.heap'), tm ? formatBytes(tm.heap_used) : '—', h.heap, '#8ff0a4', (v) => formatBytes(v))}
      ${cell(t('overview.temperature'), tm ? formatTemperature(tm.mcu_temperature_c) : '—', h.temp, '#ffa348', (v) => formatTemperature(v))}
    </div>
  <//>`;
}

function TelemetryRows() {
  const { telemetry } = useApp();
  const tm = telemetry.value;
  return html`<${Box} title=${t('overview.counters')}>
    ${tm
      ? html`
        <${Row} id="uptime" label=${t('overview.uptime')} value=${formatDuration(tm.uptime_sec)} />
        <${Row} id="cpu" label=${t('overview.cpu')} value=${formatPercent(tm.cpu_total_percent)} />
        <${Row} id="heap" label=${t('overview.heap')} value=${`${formatBytes(tm.heap_used)} / ${formatBytes(tm.heap_total)}`} />
        <${Row} id="ram" label=${t('overview.ram')} value=${`${formatBytes(tm.ram_in_use)} (${formatPercent(tm.ram_in_use_percent)})`} />
        <${Row} id="temperature" label=${t('overview.temperature')} value=${formatTemperature(tm.mcu_temperature_c)} />
        <${Row} id="packets" label=${t('overview.packets')} value=${t('overview.packets_value', { rx: tm.rx_packets, tx: tm.tx_packets, err: tm.err_packets })} />
        <${Row} id="drops" label=${t('overview.drops')} value=${String(tm.total_drops)} />
        <${Row} id="peer_link" label=${t('overview.peer_link')} value=${tm.is_peer_in_neighbors ? t('overview.peer_link_value', { lqi: tm.peer_lqi }) : yesNo(false)} />`
      : html`<p class="empty pad">${t('overview.no_telemetry')}</p>`}
  <//>`;
}

export function Overview() {
  const { status } = useApp();
  const s = status.value;
  if (!s) return null;
  return html`<div class="view-grid">
    <div class="wide"><${LivePlots} /></div>
    <div class="col"><${Identity} s=${s} /></div>
    <div class="col"><${Zigbee} s=${s} /><${TelemetryRows} /><${Clients} clients=${s.clients ?? []} /></div>
  </div>`;
}
