// The administrator's pages: the customers with search and paging (/admin/users), and one
// customer (/admin/users/{id}) with activation and the repository grants.

import { call, get, query } from "./api.js";
import { errorLine, h, mount } from "./dom.js";
import { formatDate, t } from "./i18n.js";
import { pager } from "./pager.js";

const adminPath = "/api/v1/restricted/admin";
const PAGE_SIZE = 20;

export async function customersView({ search = "", page = 1 }) {
  const input = h("input", { type: "search", name: "query", value: search, maxlength: 100, placeholder: t("search_customers"), "data-test": "customer-search" });
  const list = h("div", { "data-test": "customers" });
  const form = h("form", { class: "row", onsubmit: (ev) => { ev.preventDefault(); load(input.value, 1); } },
    input, h("button", { type: "submit" }, t("search")));
  mount(h("div", {}, h("h1", {}, t("customers")), h("div", { class: "card" }, form, list)));

  async function load(text, p) {
    try {
      const found = await get(`${adminPath}/customers${query({ query: text, page_number: p, elements_per_page: PAGE_SIZE })}`);
      const rows = found.items ?? [];
      list.replaceChildren(
        rows.length === 0 ? h("p", {}, t("no_customers")) : h("table", {},
          h("thead", {}, h("tr", {}, h("th", {}, t("email")), h("th", {}, t("name")), h("th", {}, t("role")), h("th", {}, t("status")), h("th", {}, t("repositories")))),
          h("tbody", {}, rows.map((c) => h("tr", { "data-customer": c.email },
            h("td", {}, h("a", { href: `/admin/users/${c.id}`, "data-link": true }, c.email)),
            h("td", {}, `${c.first_name} ${c.last_name}`.trim()),
            h("td", {}, t(c.role === "admin" ? "role_admin" : "role_user")),
            h("td", {}, h("span", { class: c.is_active ? "tag" : "tag off" }, t(c.is_active ? "active" : "inactive"))),
            h("td", {}, c.repository_ids.length))))),
        pager(p, PAGE_SIZE, found.items_count, (next) => load(text, next)));
    } catch (err) {
      list.replaceChildren(errorLine(err));
    }
  }
  await load(search, page);
}

export async function customerView({ id }) {
  const root = mount(h("div", {}, h("p", {}, h("a", { href: "/admin/users", "data-link": true }, `← ${t("customers")}`))));
  const status = h("div");
  let customer;
  let names = new Map();

  const details = h("div", { class: "card" });
  const grants = h("div", { class: "card", "data-test": "grants" });
  const repoInput = h("input", { type: "search", name: "repository", maxlength: 100, placeholder: t("search_repositories"), "data-test": "repo-search" });
  const repoResults = h("div", { "data-test": "repo-results" });
  root.append(details, grants,
    h("div", { class: "card" }, h("h2", {}, t("grant_repository")),
      h("form", { class: "row", onsubmit: (ev) => { ev.preventDefault(); findRepos(); } }, repoInput, h("button", { type: "submit" }, t("search"))),
      repoResults),
    status);

  async function change(body) {
    try {
      customer = await call("PATCH", `${adminPath}/customers/${id}`, body);
      render();
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }
  async function grant(repoID, method) {
    try {
      customer = await call(method, `${adminPath}/customers/${id}/repositories/${repoID}`);
      render();
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }
  let results = null;
  async function findRepos() {
    try {
      const found = await get(`${adminPath}/repositories${query({ query: repoInput.value, elements_per_page: 20 })}`);
      results = found.items ?? [];
      for (const r of results) names.set(r.id, `${r.owner}/${r.name}`);
      renderResults();
    } catch (err) {
      status.replaceChildren(errorLine(err));
    }
  }
  function renderResults() {
    if (results === null) return;
    repoResults.replaceChildren(results.length === 0 ? h("p", {}, t("no_repositories_found")) : h("table", {}, h("tbody", {},
      results.map((r) => h("tr", { "data-repo": `${r.owner}/${r.name}` }, h("td", {}, `${r.owner}/${r.name}`),
        h("td", {}, customer.repository_ids.includes(r.id)
          ? h("span", { "data-test": "granted" }, t("granted"))
          : h("button", { "data-test": "grant", onclick: () => grant(r.id, "PUT") }, t("grant"))))))));
  }
  async function loadNames() {
    // The tracker's names of the granted repositories.
    try {
      const found = await get(`${adminPath}/repositories${query({ elements_per_page: 100 })}`);
      for (const r of found.items ?? []) names.set(r.id, `${r.owner}/${r.name}`);
    } catch { /* ids alone then */ }
  }
  function render() {
    status.replaceChildren();
    details.replaceChildren(
      h("h1", {}, customer.email),
      h("p", {}, `${customer.first_name} ${customer.last_name}`.trim()),
      h("p", {}, `${t("role")}: ${t(customer.role === "admin" ? "role_admin" : "role_user")} · ${t("created")}: ${formatDate(customer.created_at)}`,
        customer.last_login_at ? ` · ${t("last_login")}: ${formatDate(customer.last_login_at)}` : ""),
      h("div", { class: "row" },
        h("span", { class: customer.is_active ? "tag" : "tag off", "data-test": "active-state" }, t(customer.is_active ? "active" : "inactive")),
        h("button", { class: "secondary", "data-test": "toggle-active", onclick: () => change({ is_active: !customer.is_active }) },
          t(customer.is_active ? "deactivate" : "activate")),
        h("button", { class: "secondary", "data-test": "toggle-role", onclick: () => change({ role: customer.role === "admin" ? "user" : "admin" }) },
          t(customer.role === "admin" ? "make_user" : "make_admin"))));
    grants.replaceChildren(h("h2", {}, t("granted_repositories")),
      customer.repository_ids.length === 0 ? h("p", {}, t("no_grants")) : h("table", {}, h("tbody", {},
        customer.repository_ids.map((rid) => h("tr", { "data-grant": names.get(rid) ?? rid },
          h("td", {}, names.get(rid) ?? `#${rid}`),
          h("td", {}, h("button", { class: "secondary", "data-test": "revoke", onclick: () => grant(rid, "DELETE") }, t("revoke"))))))));
    renderResults();
  }

  try {
    [customer] = await Promise.all([get(`${adminPath}/customers/${id}`), loadNames()]);
    render();
  } catch (err) {
    status.replaceChildren(errorLine(err));
  }
}
