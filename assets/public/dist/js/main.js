// The back office: a single page whose routes live in the browser (the server answers every
// unknown path with this page).
//
//   /login                      sign-in
//   /reports                    the customer's reports
//   /report?repo=&period=&...   the report of any period (report_view.js)
//   /admin/users[/{id}]         the administrator's customers and one customer
//   /{lang}/verify-email?token= and /{lang}/reset-password?token=: the links of the mails

import { call, get, isAuthenticated } from "./api.js";
import { customersView, customerView } from "./admin.js";
import { errorLine, h, mount } from "./dom.js";
import { resetPasswordView, verifyEmailView } from "./flows.js";
import { allLanguages, currentLanguage, languageByISO, loadLanguages, t, useLanguage } from "./i18n.js";
import { loginView } from "./login.js";
import { reportView } from "./report_view.js";
import { reportsView } from "./reports.js";

let user = null;
let settings = null;

function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  return render();
}

async function loadUser() {
  user = null;
  if (!isAuthenticated()) return;
  try {
    user = (await get("/api/v1/public/auth/me")).user;
  } catch { /* signed out */ }
}

async function signedIn(u, { keepView = false } = {}) {
  user = u;
  renderNav();
  if (!keepView) await navigate(u.role === "admin" ? "/admin/users" : "/reports", { replace: true });
}

async function signOut() {
  try { await call("POST", "/api/v1/public/auth/logout"); } catch { /* cookies are cleared anyway */ }
  user = null;
  await navigate("/login");
}

function renderNav() {
  const nav = document.getElementById("nav");
  nav.replaceChildren(...(user ? [
    h("a", { href: "/reports", "data-link": true }, t("reports")),
    h("a", { href: "/report", "data-link": true, "data-test": "nav-report" }, t("period_report")),
    user.role === "admin" ? h("a", { href: "/admin/users", "data-link": true, "data-test": "nav-customers" }, t("customers")) : null,
    h("span", { "data-test": "signed-in-as" }, user.email),
    h("button", { "data-test": "sign-out", onclick: signOut }, t("sign_out")),
  ].filter(Boolean) : []));
  const select = document.getElementById("lang");
  select.replaceChildren(...allLanguages().map((l) => h("option", { value: l.id }, l.name)));
  if (currentLanguage()) select.value = String(currentLanguage().id);
}

async function render() {
  renderNav();
  const url = new URL(location.href);
  const path = url.pathname.replace(/\/+$/, "") || "/";
  const flow = /^\/([a-z]{2})\/(verify-email|reset-password)$/.exec(path);
  if (flow) {
    const lang = languageByISO(flow[1]);
    if (lang && lang.id !== currentLanguage()?.id) {
      await useLanguage(lang.id);
      renderNav();
    }
    const token = url.searchParams.get("token") ?? "";
    return flow[2] === "verify-email" ? verifyEmailView({ token, onSignedIn: signedIn }) : resetPasswordView({ token });
  }
  if (path === "/login") return loginView({ settings, onSignedIn: signedIn });
  if (!user) return navigate("/login", { replace: true });
  if (path === "/") return navigate(user.role === "admin" ? "/admin/users" : "/reports", { replace: true });
  if (path === "/reports") return reportsView();
  if (path === "/report") return reportView();
  const admin = /^\/admin\/users(?:\/(\d+))?$/.exec(path);
  if (admin && user.role === "admin") {
    return admin[1] ? customerView({ id: admin[1] }) : customersView({ search: url.searchParams.get("query") ?? "" });
  }
  mount(h("div", { class: "card" }, h("h1", {}, t("not_found")), h("a", { href: "/", "data-link": true }, t("home"))));
}

document.addEventListener("click", (ev) => {
  const a = ev.target.closest?.("a[data-link]");
  if (!a || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey) return;
  ev.preventDefault();
  navigate(a.getAttribute("href"));
});
window.addEventListener("popstate", () => render());
document.getElementById("lang").addEventListener("change", async (ev) => {
  await useLanguage(Number(ev.target.value));
  await render();
});

try {
  await loadLanguages();
  await useLanguage();
  settings = await get("/api/v1/settings").then((r) => r.items).catch(() => null);
  await loadUser();
  await render();
} catch (err) {
  mount(errorLine(err));
}
