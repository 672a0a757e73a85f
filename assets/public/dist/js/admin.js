// The administrator's pages: the customers with search, filters, order and paging
// (/admin/users?query=&status=&role=&sort=&page=, all kept in the address), and one customer
// (/admin/users/{id}?page=, the page of its audit trail in the address) with activation, role, the
// repository grants, a password reset link and the audit trail. Changes that take something away
// ask first; every change says it worked.

import { ApiError, call, get, query } from "./api.js";
import { confirmAction } from "./confirm.js";
import { errorLine, h, mount, scrollBox } from "./dom.js";
import { formatDate, t } from "./i18n.js";
import { pager } from "./pager.js";

const adminPath = "/api/v1/restricted/admin";
const PAGE_SIZE = 20;
const EVENTS_PAGE_SIZE = 10;

// The list's state as the address holds it; unknown values are dropped, so a bad link shows the list.
function listState(params) {
  const pick = (name, allowed) => (allowed.includes(params.get(name)) ? params.get(name) : "");
  return {
    search: params.get("query") ?? "",
    status: pick("status", ["active", "inactive"]),
    role: pick("role", ["user", "admin"]),
    sort: pick("sort", ["email", "-created_at", "created_at", "-last_login_at"]),
    page: Math.max(1, Number.parseInt(params.get("page") ?? "1", 10) || 1),
  };
}

function labelled(text, control) {
  return h("label", { class: "inline" }, text, control);
}

function select(name, value, options) {
  const el = h("select", { name, "data-test": `customer-${name}` },
    options.map(([v, label]) => h("option", { value: v }, label)));
  el.value = value;
  return el;
}

export async function customersView({ params = new URLSearchParams() } = {}) {
  let state = listState(params);
  const input = h("input", { type: "search", name: "query", value: state.search, maxlength: 100, placeholder: t("search_customers"), "aria-label": t("search_customers"), "data-test": "customer-search" });
  const status = select("status", state.status, [["", t("any")], ["active", t("active")], ["inactive", t("inactive")]]);
  const role = select("role", state.role, [["", t("any")], ["user", t("role_user")], ["admin", t("role_admin")]]);
  const sort = select("sort", state.sort, [["", t("sort_id")], ["email", t("sort_email")], ["-created_at", t("sort_created_desc")],
    ["created_at", t("sort_created_asc")], ["-last_login_at", t("sort_last_login_desc")]]);
  const list = h("div", { "data-test": "customers" });
  const form = h("form", { class: "row", onsubmit: (ev) => { ev.preventDefault(); go({ search: input.value, page: 1 }); } },
    input, h("button", { type: "submit" }, t("search")));
  const filters = h("div", { class: "row filters" }, labelled(t("status"), status), labelled(t("role"), role), labelled(t("sort_by"), sort));
  for (const [el, key] of [[status, "status"], [role, "role"], [sort, "sort"]]) {
    el.addEventListener("change", () => go({ [key]: el.value, page: 1 }));
  }
  mount(h("div", {}, h("h1", {}, t("customers")), h("div", { class: "card" }, form, filters, list)));

  // A new state goes into the address first, so that reload, back and a shared link show it.
  function go(change) {
    state = { ...state, ...change };
    const q = query({ query: state.search, status: state.status, role: state.role, sort: state.sort, page: state.page > 1 ? state.page : "" });
    history.pushState(null, "", `/admin/users${q}`);
    return load();
  }

  async function load() {
    const p = state.page;
    try {
      const found = await get(`${adminPath}/customers${query({ query: state.search, status: state.status, role: state.role, sort: state.sort, page_number: p, elements_per_page: PAGE_SIZE })}`);
      const rows = found.items ?? [];
      list.replaceChildren(
        rows.length === 0 ? h("p", {}, t("no_customers")) : scrollBox(t("customers"), h("table", {},
          h("thead", {}, h("tr", {}, h("th", {}, t("email")), h("th", {}, t("name")), h("th", {}, t("role")), h("th", {}, t("status")),
            h("th", {}, t("created")), h("th", {}, t("last_login")), h("th", {}, t("repositories")))),
          h("tbody", {}, rows.map((c) => h("tr", { "data-customer": c.email },
            h("td", {}, h("a", { href: `/admin/users/${c.id}`, "data-link": true }, c.email)),
            h("td", {}, `${c.first_name} ${c.last_name}`.trim()),
            h("td", {}, t(c.role === "admin" ? "role_admin" : "role_user")),
            h("td", {}, h("span", { class: c.is_active ? "tag" : "tag off" }, t(c.is_active ? "active" : "inactive"))),
            h("td", {}, formatDate(c.created_at)),
            h("td", {}, c.last_login_at ? formatDate(c.last_login_at) : "–"),
            h("td", {}, c.repository_ids.length)))))),
        pager(p, PAGE_SIZE, found.items_count, (next) => go({ page: next })));
    } catch (err) {
      list.replaceChildren(errorLine(err));
    }
  }
  await load();
}

export async function customerView({ id, params = new URLSearchParams() }) {
  const back = h("p", {}, h("a", { href: "/admin/users", "data-link": true }, `← ${t("customers")}`));
  const root = mount(h("div", {}, back));
  const message = h("div", { role: "status", "aria-live": "polite" });
  let customer;
  const names = new Map();

  const details = h("div", { class: "card" });
  const grants = h("div", { class: "card", "data-test": "grants" });
  const events = h("div", { class: "card", "data-test": "events" });
  const repoInput = h("input", { type: "search", name: "repository", maxlength: 100, placeholder: t("search_repositories"), "aria-label": t("search_repositories"), "data-test": "repo-search" });
  const repoResults = h("div", { "data-test": "repo-results" });
  const grantCard = h("div", { class: "card" }, h("h2", {}, t("grant_repository")),
    h("form", { class: "row", onsubmit: (ev) => { ev.preventDefault(); findRepos(); } }, repoInput, h("button", { type: "submit" }, t("search"))),
    repoResults);

  const say = (text) => message.replaceChildren(h("p", { class: "notice", "data-test": "message" }, text));
  const fail = (err) => message.replaceChildren(errorLine(err));
  const repoName = (rid) => names.get(rid) ?? `#${rid}`;

  // One change: asks first when `question` is given, then says `done` of the customer as changed.
  async function act(question, request, done) {
    if (question && !(await confirmAction(question))) return;
    try {
      const changed = await request();
      if (changed) customer = changed;
      render();
      say(done());
      // The change is the newest event: the trail's first page shows it.
      await loadEvents(1, { replace: true });
    } catch (err) {
      fail(err);
    }
  }
  const change = (body, question, done) => act(question, () => call("PATCH", `${adminPath}/customers/${id}`, body), done);
  const grant = (rid, method, question, done) => act(question, () => call(method, `${adminPath}/customers/${id}/repositories/${rid}`), done);
  const sendReset = () => act(null, () => call("POST", "/api/v1/public/auth/forgot-password", { email: customer.email }).then(() => null),
    () => t("done_reset_sent", { email: customer.email }));

  let results = null;
  async function findRepos() {
    try {
      const found = await get(`${adminPath}/repositories${query({ query: repoInput.value, elements_per_page: 20 })}`);
      results = found.items ?? [];
      for (const r of results) names.set(r.id, `${r.owner}/${r.name}`);
      renderResults();
    } catch (err) {
      fail(err);
    }
  }
  function renderResults() {
    if (results === null) return;
    repoResults.replaceChildren(results.length === 0 ? h("p", {}, t("no_repositories_found")) : scrollBox(t("repositories"), h("table", {}, h("tbody", {},
      results.map((r) => {
        const repo = `${r.owner}/${r.name}`;
        return h("tr", { "data-repo": repo }, h("td", {}, repo),
          h("td", {}, customer.repository_ids.includes(r.id)
            ? h("span", { "data-test": "granted" }, t("granted"))
            : h("button", { "data-test": "grant", onclick: () => grant(r.id, "PUT", null, () => t("done_granted", { repo })) }, t("grant"))));
      })))));
  }
  async function loadNames() {
    // The tracker's names of the granted repositories.
    try {
      const found = await get(`${adminPath}/repositories${query({ elements_per_page: 100 })}`);
      for (const r of found.items ?? []) names.set(r.id, `${r.owner}/${r.name}`);
    } catch { /* ids alone then */ }
  }
  // A page turned by a person is a new address; after a change the address is the first page's.
  async function loadEvents(page, { push = false, replace = false } = {}) {
    const address = `/admin/users/${id}${query({ page: page > 1 ? page : "" })}`;
    if (address !== location.pathname + location.search) {
      if (push) history.pushState(null, "", address);
      else if (replace) history.replaceState(null, "", address);
    }
    try {
      const found = await get(`${adminPath}/customers/${id}/events${query({ page_number: page, elements_per_page: EVENTS_PAGE_SIZE })}`);
      const rows = found.items ?? [];
      events.replaceChildren(h("h2", {}, t("activity")),
        rows.length === 0 ? h("p", {}, t("no_events")) : scrollBox(t("activity"), h("table", {},
          h("thead", {}, h("tr", {}, h("th", {}, t("event_time")), h("th", {}, t("event_kind")), h("th", {}, t("event_detail")), h("th", {}, t("event_by")))),
          h("tbody", {}, rows.map((e) => h("tr", { "data-event": e.event },
            h("td", {}, formatDate(e.created_at)), h("td", {}, e.event), h("td", {}, e.detail),
            h("td", {}, e.actor_id ? h("a", { href: `/admin/users/${e.actor_id}`, "data-link": true }, `#${e.actor_id}`) : "")))))),
        pager(page, EVENTS_PAGE_SIZE, found.items_count, (next) => loadEvents(next, { push: true })));
    } catch (err) {
      events.replaceChildren(h("h2", {}, t("activity")), errorLine(err));
    }
  }
  function render() {
    const email = customer.email;
    details.replaceChildren(
      h("h1", {}, email),
      h("p", {}, `${customer.first_name} ${customer.last_name}`.trim()),
      h("p", {}, `${t("role")}: ${t(customer.role === "admin" ? "role_admin" : "role_user")} · ${t("created")}: ${formatDate(customer.created_at)}`,
        customer.last_login_at ? ` · ${t("last_login")}: ${formatDate(customer.last_login_at)}` : ""),
      h("div", { class: "row" },
        h("span", { class: customer.is_active ? "tag" : "tag off", "data-test": "active-state" }, t(customer.is_active ? "active" : "inactive")),
        customer.is_active
          ? h("button", { class: "secondary", "data-test": "toggle-active", onclick: () => change({ is_active: false }, t("confirm_deactivate", { email }), () => t("done_deactivated", { email })) }, t("deactivate"))
          : h("button", { class: "secondary", "data-test": "toggle-active", onclick: () => change({ is_active: true }, null, () => t("done_activated", { email })) }, t("activate")),
        customer.role === "admin"
          ? h("button", { class: "secondary", "data-test": "toggle-role", onclick: () => change({ role: "user" }, t("confirm_make_user", { email }), () => t("done_role_user", { email })) }, t("make_user"))
          : h("button", { class: "secondary", "data-test": "toggle-role", onclick: () => change({ role: "admin" }, t("confirm_make_admin", { email }), () => t("done_role_admin", { email })) }, t("make_admin")),
        h("button", { class: "secondary", "data-test": "send-reset", onclick: sendReset }, t("send_password_reset"))));
    grants.replaceChildren(h("h2", {}, t("granted_repositories")),
      customer.repository_ids.length === 0 ? h("p", {}, t("no_grants")) : scrollBox(t("granted_repositories"), h("table", {}, h("tbody", {},
        customer.repository_ids.map((rid) => {
          const repo = repoName(rid);
          return h("tr", { "data-grant": names.get(rid) ?? rid }, h("td", {}, repo),
            h("td", {}, h("button", { class: "secondary", "data-test": "revoke",
              onclick: () => grant(rid, "DELETE", t("confirm_revoke", { repo, email }), () => t("done_revoked", { repo })) }, t("revoke"))));
        })))));
    renderResults();
  }

  try {
    [customer] = await Promise.all([get(`${adminPath}/customers/${id}`), loadNames()]);
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) {
      root.replaceChildren(back, h("div", { class: "card", "data-test": "not-found" }, h("h1", {}, t("not_found")), h("p", {}, t("customer_not_found"))));
    } else {
      root.replaceChildren(back, errorLine(err));
    }
    return;
  }
  root.append(message, details, grants, grantCard, events);
  render();
  await loadEvents(Math.max(1, Number.parseInt(params.get("page") ?? "1", 10) || 1));
}
