// The customer's reports: a granted repository by name, a year, the four quarters' hours as a
// bar chart, one quarter's issues a page at a time, and that quarter as a CSV download. The choices
// live in the address (/reports?repo=&year=&quarter=&page=&size=), so that reload, back, forward
// and a shared link show the same page.

import { call, get, query } from "./api.js";
import { quarterChart } from "./chart.js";
import { errorLine, h, mount, scrollBox } from "./dom.js";
import { formatDate, formatHours, t } from "./i18n.js";
import { pager } from "./pager.js";

const PAGE_SIZES = [5, 10, 25, 50];
const repoPath = "/api/v1/restricted/repo";

// The choices of the address; what is missing or unknown takes its default (the year: the
// repository's latest, once its years are known).
function choices(repos) {
  const p = new URL(location.href).searchParams;
  const int = (name) => Number.parseInt(p.get(name) ?? "", 10);
  const repo = int("repo");
  return {
    repo: repos.some((r) => r.id === repo) ? repo : repos[0].id,
    year: Number.isInteger(int("year")) ? int("year") : null,
    quarter: [1, 2, 3, 4].includes(int("quarter")) ? int("quarter") : 1,
    page: int("page") >= 1 ? int("page") : 1,
    size: PAGE_SIZES.includes(int("size")) ? int("size") : 10,
  };
}

// A person's choice is a new history entry. The defaults are not written: the address stays as
// it was given (a bare /reports shows the same defaults again).
function keep(state) {
  const next = `/reports${query({ repo: state.repo, year: state.year, quarter: state.quarter, page: state.page, size: state.size })}`;
  if (next !== location.pathname + location.search) history.pushState(null, "", next);
}

export async function reportsView() {
  const root = mount(h("div", {}, h("h1", {}, t("reports"))));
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
  const state = choices(repos);
  // Set by a person's choice: the next table shown writes its address.
  let chosen = false;
  const choose = (change, load) => { Object.assign(state, change); chosen = true; load(); };
  const repoSelect = h("select", { "data-test": "repo", onchange: () => choose({ repo: Number(repoSelect.value), page: 1 }, loadYears) },
    repos.map((r) => h("option", { value: r.id }, `${r.owner}/${r.name}`)));
  const yearSelect = h("select", { "data-test": "year", onchange: () => choose({ year: Number(yearSelect.value) }, loadYear) });
  const chart = h("div", { class: "chart", "data-test": "chart" });
  const quarterSelect = h("select", { "data-test": "quarter", "aria-label": t("quarter"),
    onchange: () => choose({ quarter: Number(quarterSelect.value), page: 1 }, loadIssues) },
    [1, 2, 3, 4].map((q) => h("option", { value: q }, `Q${q}`)));
  const sizeSelect = h("select", { "data-test": "page-size", "aria-label": t("rows_per_page"),
    onchange: () => choose({ size: Number(sizeSelect.value), page: 1 }, loadIssues) },
    PAGE_SIZES.map((n) => h("option", { value: n }, n)));
  const download = h("button", { class: "secondary", "data-test": "csv", onclick: () => downloadCSV() }, t("download_csv"));
  const issues = h("div", { "data-test": "issues" });
  const status = h("div");
  root.append(
    h("div", { class: "card" }, h("div", { class: "row" }, h("label", {}, t("repository"), repoSelect), h("label", {}, t("year"), yearSelect))),
    h("div", { class: "card" }, h("h2", {}, t("hours_per_quarter")), chart),
    h("div", { class: "card" }, h("div", { class: "row" }, h("h2", {}, t("issues")), quarterSelect, sizeSelect, download), issues),
    status);

  async function loadYears() {
    status.replaceChildren();
    try {
      const years = await get(`${repoPath}/get-years${query({ repoID: state.repo })}`);
      yearSelect.replaceChildren(...years.map((y) => h("option", { value: y }, y)));
      if (!years.includes(state.year)) {
        state.year = years.length ? years[years.length - 1] : new Date().getFullYear();
        state.page = 1;
      }
      yearSelect.value = String(state.year);
      await loadYear(false);
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }

  // A newer choice may be made while a reply is on its way; a reply that arrives after a newer one
  // was asked for is dropped, so the page never shows an older choice than its selects do.
  let yearAsked = 0;
  let issuesAsked = 0;

  async function loadYear(fromStart = true) {
    const asked = ++yearAsked;
    const shown = { repo: state.repo, year: state.year };
    try {
      const quarters = await get(`${repoPath}/get-quarters${query({ repoID: shown.repo, year: shown.year })}`);
      if (asked !== yearAsked) return;
      chart.replaceChildren(quarterChart(quarters, t("hours_per_quarter")));
      quarterSelect.value = String(state.quarter);
      Object.assign(chart.dataset, shown);
      if (fromStart) state.page = 1;
      await loadIssues();
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }

  async function loadIssues() {
    const asked = ++issuesAsked;
    const shown = { repo: state.repo, year: state.year, quarter: state.quarter, page: state.page, size: state.size };
    if (chosen) keep(shown);
    chosen = false;
    try {
      const found = await get(`${repoPath}/get-issues${query({ repoID: shown.repo, year: shown.year, quarter: shown.quarter,
        page_number: shown.page, elements_per_page: shown.size })}`);
      if (asked !== issuesAsked) return;
      const rows = found.items ?? [];
      // What the table shows, for whoever waits for it.
      Object.assign(issues.dataset, shown);
      issues.replaceChildren(
        rows.length === 0 ? h("p", { "data-test": "no-issues" }, t("no_issues")) : scrollBox(t("issues"), h("table", {},
          h("thead", {}, h("tr", {}, h("th", {}, t("issue")), h("th", {}, t("person")), h("th", {}, t("created")),
            h("th", { class: "num" }, t("hours")))),
          h("tbody", {}, rows.map((r) => h("tr", { "data-issue": r.IssueID, "data-hours": r.TotalHoursSpent, "data-user": r.UserID },
            h("td", {}, `#${r.IssueID} ${r.IssueName}`), h("td", {}, r.UserName ?? `#${r.UserID}`), h("td", {}, formatDate(r.CreatedDate)),
            h("td", { class: "num" }, formatHours(r.TotalHoursSpent))))))),
        pager(shown.page, shown.size, found.items_count, (page) => choose({ page }, loadIssues)));
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }

  async function downloadCSV() {
    try {
      const reply = await call("GET", `${repoPath}/get-issues.csv${query({ repoID: state.repo, year: state.year, quarter: state.quarter })}`,
        undefined, { raw: true });
      const name = /filename="([^"]+)"/.exec(reply.headers.get("Content-Disposition") ?? "")?.[1] ?? "issues.csv";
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

  repoSelect.value = String(state.repo);
  quarterSelect.value = String(state.quarter);
  sizeSelect.value = String(state.size);
  await loadYears();
}
