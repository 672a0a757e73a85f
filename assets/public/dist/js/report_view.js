// The report of any period: a repository, a period (this or last month, quarter or year, or from
// and to), a grouping (month, week, day, issue, person) and a time zone, all kept in the address
// (/report?repo=&period=&from=&to=&by=&tz=), so that reload, back and a shared link show the same
// report. A table with its total, a bar chart, and the CSV and XLSX of the same report.

import { call, get, query } from "./api.js";
import { errorLine, h, mount, scrollBox, svg } from "./dom.js";
import { formatHours, t } from "./i18n.js";

const repoPath = "/api/v1/restricted/repo";
const PERIODS = ["this_month", "last_month", "this_quarter", "last_quarter", "this_year", "last_year", "custom"];
const GROUPINGS = ["month", "week", "day", "issue", "worker"];
// The texts of the choices, looked up when shown (the language may have changed).
const periodText = (p) => ({ this_month: t("this_month"), last_month: t("last_month"), this_quarter: t("this_quarter"),
  last_quarter: t("last_quarter"), this_year: t("this_year"), last_year: t("last_year"), custom: t("custom") })[p];
const groupingText = (g) => ({ month: t("by_month"), week: t("by_week"), day: t("by_day"), issue: t("by_issue"),
  worker: t("by_person") })[g];

const browserZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
const pad = (n) => String(n).padStart(2, "0");
const date = (y, m, d) => `${y}-${pad(m)}-${pad(d)}`;
const lastDay = (y, m) => new Date(Date.UTC(y, m, 0)).getUTCDate();

// Today's date in `tz` as [year, month, day].
function today(tz) {
  try {
    const parts = new Intl.DateTimeFormat("en-CA", { timeZone: tz, year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(new Date());
    const get = (type) => Number(parts.find((p) => p.type === type).value);
    return [get("year"), get("month"), get("day")];
  } catch {
    const d = new Date();
    return [d.getFullYear(), d.getMonth() + 1, d.getDate()];
  }
}

// The first and last day of a named period, in the report's zone.
export function periodRange(period, tz) {
  const [y, m] = today(tz);
  const q = Math.floor((m - 1) / 3);
  switch (period) {
    case "this_month": return [date(y, m, 1), date(y, m, lastDay(y, m))];
    case "last_month": {
      const [ly, lm] = m === 1 ? [y - 1, 12] : [y, m - 1];
      return [date(ly, lm, 1), date(ly, lm, lastDay(ly, lm))];
    }
    case "this_quarter": return [date(y, 3 * q + 1, 1), date(y, 3 * q + 3, lastDay(y, 3 * q + 3))];
    case "last_quarter": {
      const [ly, lq] = q === 0 ? [y - 1, 3] : [y, q - 1];
      return [date(ly, 3 * lq + 1, 1), date(ly, 3 * lq + 3, lastDay(ly, 3 * lq + 3))];
    }
    case "this_year": return [date(y, 1, 1), date(y, 12, 31)];
    case "last_year": return [date(y - 1, 1, 1), date(y - 1, 12, 31)];
    default: return null;
  }
}

// The choices of the address, completed with defaults.
function choices(repos) {
  const p = new URL(location.href).searchParams;
  const repo = Number(p.get("repo"));
  const c = {
    repo: repos.some((r) => r.id === repo) ? repo : repos[0].id,
    period: PERIODS.includes(p.get("period")) ? p.get("period") : "this_month",
    by: GROUPINGS.includes(p.get("by")) ? p.get("by") : "month",
    tz: p.get("tz") || browserZone(),
    from: p.get("from") ?? "",
    to: p.get("to") ?? "",
  };
  if (c.period !== "custom") [c.from, c.to] = periodRange(c.period, c.tz);
  return c;
}

function barChart(rows, label) {
  const width = 640, height = 220, top = 24, bottom = 36, gap = 4;
  const max = Math.max(1, ...rows.map((r) => r.hours));
  const barWidth = Math.max(2, (width - gap * (rows.length + 1)) / Math.max(1, rows.length));
  const plot = height - top - bottom;
  const bars = rows.map((r, i) => {
    const x = gap + i * (barWidth + gap);
    const barHeight = (r.hours / max) * plot;
    const y = top + plot - barHeight;
    return svg("g", { "data-key": r.key, "data-hours": r.hours },
      svg("title", {}, `${r.label}: ${formatHours(r.hours)}`),
      svg("rect", { class: "bar-rect", x, y, width: barWidth, height: barHeight }),
      ...(rows.length <= 16 ? [svg("text", { x: x + barWidth / 2, y: height - 8, "text-anchor": "middle" }, r.key)] : []));
  });
  // The text alternative: every bar with its hours, as the table below lists them.
  const text = `${label}: ${rows.map((r) => `${r.label} ${formatHours(r.hours)}`).join(", ")}`;
  return svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": text },
    svg("line", { x1: 0, x2: width, y1: top + plot, y2: top + plot, stroke: "#b8c2d6" }), bars);
}

export async function reportView() {
  const root = mount(h("div", {}, h("h1", {}, t("period_report"))));
  let repos;
  try {
    repos = await get(`${repoPath}/get-repositories`);
  } catch (err) {
    root.append(errorLine(err));
    return;
  }
  if (repos.length === 0) {
    root.append(h("p", { class: "card", "data-test": "no-repos" }, t("no_repositories")));
    return;
  }
  const c = choices(repos);

  // Every change is a new address: back goes to the previous report.
  const go = (change) => {
    const next = { ...c, ...change };
    if (next.period !== "custom") [next.from, next.to] = periodRange(next.period, next.tz);
    const q = { repo: next.repo, period: next.period, by: next.by, tz: next.tz };
    if (next.period === "custom") Object.assign(q, { from: next.from, to: next.to });
    history.pushState(null, "", `/report${query(q)}`);
    reportView();
  };

  const repoSelect = h("select", { "data-test": "report-repo", onchange: () => go({ repo: Number(repoSelect.value) }) },
    repos.map((r) => h("option", { value: r.id }, `${r.owner}/${r.name}`)));
  const periodSelect = h("select", { "data-test": "report-period", onchange: () => go({ period: periodSelect.value }) },
    PERIODS.map((p) => h("option", { value: p }, periodText(p))));
  const fromInput = h("input", { type: "date", "data-test": "report-from", value: c.from,
    onchange: () => go({ period: "custom", from: fromInput.value }) });
  const toInput = h("input", { type: "date", "data-test": "report-to", value: c.to,
    onchange: () => go({ period: "custom", to: toInput.value }) });
  const bySelect = h("select", { "data-test": "report-by", onchange: () => go({ by: bySelect.value }) },
    GROUPINGS.map((g) => h("option", { value: g }, groupingText(g))));
  const zones = typeof Intl.supportedValuesOf === "function" ? Intl.supportedValuesOf("timeZone") : [];
  const tzInput = h("input", { "data-test": "report-tz", list: "report-zones", value: c.tz, size: 22,
    onchange: () => go({ tz: tzInput.value.trim() || browserZone() }) });
  const zoneList = h("datalist", { id: "report-zones" }, ["UTC", ...zones].map((z) => h("option", { value: z })));
  const csv = h("button", { class: "secondary", "data-test": "report-csv", onclick: () => download("csv") }, t("download_csv"));
  const xlsx = h("button", { class: "secondary", "data-test": "report-xlsx", onclick: () => download("xlsx") }, t("download_xlsx"));
  const chart = h("div", { class: "chart wide", "data-test": "report-chart" });
  const table = h("div", { "data-test": "report-table" });
  const status = h("div");
  repoSelect.value = String(c.repo);
  periodSelect.value = c.period;
  bySelect.value = c.by;
  root.append(
    h("div", { class: "card" },
      h("div", { class: "row" }, h("label", {}, t("repository"), repoSelect), h("label", {}, t("period"), periodSelect),
        h("label", {}, t("from"), fromInput), h("label", {}, t("to"), toInput)),
      h("div", { class: "row" }, h("label", {}, t("group_by"), bySelect), h("label", {}, t("time_zone"), tzInput), zoneList, csv, xlsx)),
    h("div", { class: "card" }, chart, table),
    status);

  const params = { repoID: c.repo, from: c.from, to: c.to, by: c.by, tz: c.tz };
  try {
    const report = await get(`${repoPath}/report${query(params)}`);
    const label = (r) => (c.by === "issue" ? `#${r.issue_id} ${r.issue_name}` : c.by === "worker" ? (r.worker_name ?? `#${r.worker_id}`) : r.key);
    const rows = report.rows.map((r) => ({ ...r, label: label(r) }));
    chart.replaceChildren(scrollBox(t("hours"), barChart(rows, t("hours"))));
    const head = c.by === "issue" ? t("issue") : c.by === "worker" ? t("person") : t("period");
    table.replaceChildren(
      h("p", { "data-test": "report-zone" }, t("report_zone_rule", { from: report.from, to: report.to, zone: report.time_zone })),
      scrollBox(t("period_report"), h("table", {},
        h("thead", {}, h("tr", {}, h("th", {}, head), h("th", { class: "num" }, t("hours")), h("th", { class: "num" }, t("entries")))),
        h("tbody", {}, rows.map((r) => h("tr", { "data-key": r.key, "data-seconds": r.seconds },
          h("td", {}, r.label), h("td", { class: "num" }, formatHours(r.hours)), h("td", { class: "num" }, r.entries)))),
        h("tfoot", {}, h("tr", { "data-test": "report-total", "data-seconds": report.total_seconds },
          h("th", {}, t("total")), h("th", { class: "num" }, formatHours(report.total_hours)),
          h("th", { class: "num" }, rows.reduce((n, r) => n + r.entries, 0)))))));
    // What the table shows, for whoever waits for it.
    Object.assign(table.dataset, { repo: c.repo, from: report.from, to: report.to, by: report.by, tz: report.time_zone });
  } catch (err) {
    status.replaceChildren(errorLine(err));
  }

  async function download(kind) {
    try {
      const reply = await call("GET", `${repoPath}/report.${kind}${query(params)}`, undefined, { raw: true });
      const name = /filename="([^"]+)"/.exec(reply.headers.get("Content-Disposition") ?? "")?.[1] ?? `report.${kind}`;
      const url = URL.createObjectURL(await reply.blob());
      const a = h("a", { href: url, download: name });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }
}
