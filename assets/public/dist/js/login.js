// Sign-in with e-mail and password, and the Google button when the server has Google configured.

import { call } from "./api.js";
import { errorLine, h, mount } from "./dom.js";
import { t } from "./i18n.js";

export function loginView({ settings, onSignedIn }) {
  const email = h("input", { type: "email", name: "email", autocomplete: "username", required: true });
  const password = h("input", { type: "password", name: "password", autocomplete: "current-password", required: true });
  const status = h("div");
  const form = h("form", {
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.replaceChildren();
      try {
        const reply = await call("POST", "/api/v1/public/auth/login", { email: email.value, password: password.value });
        await onSignedIn(reply.user);
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  },
  h("h1", {}, t("sign_in")),
  h("label", {}, t("email"), email),
  h("label", {}, t("password"), password),
  h("div", { class: "row" }, h("button", { type: "submit", "data-test": "sign-in" }, t("sign_in"))),
  status,
  h("div", { class: "row" }, h("a", { href: "/register", "data-link": true, "data-test": "to-register" }, t("register")),
    h("a", { href: "/forgot-password", "data-link": true, "data-test": "to-forgot" }, t("forgot_password"))),
  settings?.features?.oauth_google
    ? h("a", { class: "google", href: "/api/v1/public/auth/google", "data-test": "google" }, t("sign_in_google"))
    : null);
  mount(h("div", { class: "card narrow" }, form));
}
