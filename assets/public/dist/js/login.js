// Sign-in with e-mail and password, and the Google button when the server has Google configured;
// and the second step of an account with two-factor sign-in.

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
        if (reply.mfa_required) return secondStepView({ token: reply.mfa_token, onSignedIn });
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

// The code of the authenticator (or a recovery code) after a right password, or after Google's
// sign-in, whose token waits in an HttpOnly cookie (no `token` then).
export function secondStepView({ token, onSignedIn }) {
  const code = h("input", { name: "code", inputmode: "numeric", autocomplete: "one-time-code", required: true, maxlength: 32 });
  const status = h("div");
  const form = h("form", {
    "data-test": "second-step",
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.replaceChildren();
      try {
        const reply = await call("POST", "/api/v1/public/auth/login/totp", { ...(token ? { mfa_token: token } : {}), code: code.value });
        await onSignedIn(reply.user);
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  },
  h("h1", {}, t("totp_step_title")),
  h("p", {}, t("totp_step_hint")),
  h("label", {}, t("totp_code_or_recovery"), code),
  h("div", { class: "row" }, h("button", { type: "submit", "data-test": "second-step-submit" }, t("totp_verify"))),
  status,
  h("a", { href: "/login", "data-link": true }, t("sign_in")));
  mount(h("div", { class: "card narrow" }, form));
  code.focus();
}
