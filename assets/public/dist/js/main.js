// The back office: a single page whose routes live in the browser (the server answers every
// unknown path with this page).
//
//   /login                      sign-in
//   /reports?repo=&year=&quarter=&page=&size=   the customer's reports (reports.js)
//   /report?repo=&period=&...   the report of any period (report_view.js)
//   /admin/users[/{id}]         the administrator's customers and one customer
//   /register, /forgot-password  the forms linked from sign-in
//   /account                    the customer's own account
//   /{lang}/verify-email?token=, /{lang}/reset-password?token= and /{lang}/confirm-email?token=:
//                               the links of the mails

import { accountView, confirmEmailView } from "./account.js";
import { call, get, isAuthenticated, refresh, sessionEvents } from "./api.js";
import { customersView, customerView } from "./admin.js";
import { errorLine, h, mount } from "./dom.js";
import { resetPasswordView, verifyEmailView } from "./flows.js";
import { allLanguages, currentLanguage, languageByISO, loadLanguages, t, useLanguage } from "./i18n.js";
import { loginView, secondStepView } from "./login.js";
import { forgotPasswordView, registerView } from "./register.js";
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
  // A reload, a new tab or a return after the access token expired: the refresh cookie (HttpOnly,
  // so unseen here) may still hold a session.
  if (!isAuthenticated() && !(await refresh())) return;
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

// The profile page saved: the names shown and the page's language follow it.
async function accountChanged(profile) {
  user = { ...user, first_name: profile.first_name, last_name: profile.last_name, lang: profile.lang };
  const lang = languageByISO(profile.lang);
  if (lang && lang.id !== currentLanguage()?.id) await useLanguage(lang.id);
  renderNav();
}

function renderNav() {
  const nav = document.getElementById("nav");
  nav.replaceChildren(...(user ? [
    h("a", { href: "/reports", "data-link": true }, t("reports")),
    h("a", { href: "/report", "data-link": true, "data-test": "nav-report" }, t("period_report")),
    user.role === "admin" ? h("a", { href: "/admin/users", "data-link": true, "data-test": "nav-customers" }, t("customers")) : null,
    h("a", { href: "/account", "data-link": true, "data-test": "nav-account" }, t("account")),
    h("span", { "data-test": "signed-in-as" }, user.email),
    h("button", { "data-test": "sign-out", onclick: signOut }, t("sign_out")),
  ].filter(Boolean) : []));
  const select = document.getElementById("lang");
  select.setAttribute("aria-label", t("language"));
  select.replaceChildren(...allLanguages().map((l) => h("option", { value: l.id }, l.name)));
  if (currentLanguage()) select.value = String(currentLanguage().id);
}

async function render() {
  renderNav();
  const url = new URL(location.href);
  const path = url.pathname.replace(/\/+$/, "") || "/";
  const flow = /^\/([a-z]{2})\/(verify-email|reset-password|confirm-email)$/.exec(path);
  if (flow) {
    const lang = languageByISO(flow[1]);
    if (lang && lang.id !== currentLanguage()?.id) {
      await useLanguage(lang.id);
      renderNav();
    }
    const token = url.searchParams.get("token") ?? "";
    if (flow[2] === "confirm-email") return confirmEmailView({ token });
    return flow[2] === "verify-email" ? verifyEmailView({ token, onSignedIn: signedIn }) : resetPasswordView({ token });
  }
  // Google's sign-in of an account with two-factor sign-in lands here, its token in a cookie.
  const second = /^(?:\/([a-z]{2}))?\/login\/totp$/.exec(path);
  if (second) {
    const lang = second[1] ? languageByISO(second[1]) : null;
    if (lang && lang.id !== currentLanguage()?.id) {
      await useLanguage(lang.id);
      renderNav();
    }
    return secondStepView({ onSignedIn: signedIn });
  }
  if (path === "/login") return loginView({ settings, onSignedIn: signedIn });
  if (path === "/register") return registerView();
  if (path === "/forgot-password") return forgotPasswordView();
  if (!user) return navigate("/login", { replace: true });
  if (path === "/") return navigate(user.role === "admin" ? "/admin/users" : "/reports", { replace: true });
  if (path === "/reports") return reportsView();
  if (path === "/account") return accountView({ onProfile: accountChanged, onDeleted: () => { user = null; return navigate("/login"); } });
  if (path === "/report") return reportView();
  const admin = /^\/admin\/users(?:\/(\d+))?$/.exec(path);
  if (admin && user.role === "admin") {
    return admin[1] ? customerView({ id: admin[1], params: url.searchParams }) : customersView({ params: url.searchParams });
  }
  mount(h("div", { class: "card", "data-test": "page-not-found" }, h("h1", {}, t("not_found")), h("a", { href: "/", "data-link": true }, t("home"))));
}

document.addEventListener("click", (ev) => {
  const a = ev.target.closest?.("a[data-link]");
  if (!a || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey) return;
  ev.preventDefault();
  navigate(a.getAttribute("href"));
});
window.addEventListener("popstate", () => render());
// Signed out elsewhere, the session ended or the account closed: back to sign-in.
sessionEvents.addEventListener("session-ended", () => {
  if (!user) return;
  user = null;
  navigate("/login", { replace: true });
});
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
