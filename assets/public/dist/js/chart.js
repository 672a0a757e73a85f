// A bar chart of the four quarters' hours as SVG: one bar per quarter, its value above it. Its
// text alternative names every quarter with its hours.

import { svg } from "./dom.js";
import { formatHours } from "./i18n.js";

export function quarterChart(quarters, label) {
  const width = 520, height = 220, top = 24, bottom = 28, gap = 30;
  const max = Math.max(1, ...quarters.map((q) => q.time));
  const barWidth = (width - gap * (quarters.length + 1)) / quarters.length;
  const plot = height - top - bottom;
  const bars = quarters.map((q, i) => {
    const x = gap + i * (barWidth + gap);
    const barHeight = (q.time / max) * plot;
    const y = top + plot - barHeight;
    return svg("g", { "data-quarter": q.quarter, "data-hours": q.time },
      svg("rect", { class: "bar-rect", x, y, width: barWidth, height: barHeight }),
      svg("text", { x: x + barWidth / 2, y: y - 6, "text-anchor": "middle" }, formatHours(q.time)),
      svg("text", { x: x + barWidth / 2, y: height - 8, "text-anchor": "middle" }, `Q${i + 1}`));
  });
  const text = `${label}: ${quarters.map((q, i) => `Q${i + 1} ${formatHours(q.time)}`).join(", ")}`;
  return svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": text },
    svg("line", { x1: 0, x2: width, y1: top + plot, y2: top + plot, stroke: "#b8c2d6" }), bars);
}
