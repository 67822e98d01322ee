// A live time-series plot of one telemetry value (uPlot on a canvas), sized to its box and
// fed new samples without being rebuilt, so the page does not jump while data refreshes.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import { html } from './common.js';
import { formatClock } from '../format.js';

const AXIS = { stroke: '#9aa0ab', grid: { stroke: 'rgba(255,255,255,0.07)' }, ticks: { stroke: 'rgba(255,255,255,0.1)' } };

export function Plot({ label, times, values, color, format, height = 110 }) {
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const el = box.current;
    const u = new uPlot(
      {
        width: Math.max(100, el.clientWidth),
        height,
        // Room on the right for the newest time label, which is centred on the plot's edge.
        padding: [null, 24, null, null],
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: true } },
        axes: [
          { ...AXIS, space: 70, values: (_, ticks) => ticks.map((v) => formatClock(v)) },
          { ...AXIS, size: 66, values: (_, ticks) => ticks.map((v) => format(v)) },
        ],
        series: [{}, { label, stroke: color, width: 2, fill: color + '22', points: { show: false } }],
      },
      [times, values],
      el,
    );
    plot.current = u;
    const ro = new ResizeObserver(() => u.setSize({ width: Math.max(100, el.clientWidth), height }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      u.destroy();
      plot.current = null;
    };
  }, []);
  useEffect(() => {
    if (plot.current) plot.current.setData([times, values]);
  }, [times, values]);
  return html`<div class="plot" ref=${box} role="img" aria-label=${label}></div>`;
}
