// The forms linked from sign-in: registration (the password rules shown, a confirmation field)
// and the request of a reset link.

import { call } from "./api.js";
import { errorLine, h, mount } from "./dom.js";
import { currentLanguage, t } from "./i18n.js";

// A password field with its confirmation and the rules the server applies.
export function newPasswordFields(label = t("new_password")) {
  const password = h("input", { type: "password", name: "new_password", autocomplete: "new-password", required: true });
  const confirm = h("input", { type: "password", name: "confirm_password", autocomplete: "new-password", required: true });
  return {
    password,
    confirm,
    nodes: [h("label", {}, label, password), h("p", { class: "hint", "data-test": "password-rules" }, t("password_rules")),
      h("label", {}, t("confirm_password"), confirm)],
  };
}

export function registerView() {
  const first = h("input", { name: "first_name", autocomplete: "given-name", required: true, maxlength: 100 });
  const last = h("input", { name: "last_name", autocomplete: "family-name", required: true, maxlength: 100 });
  const email = h("input", { type: "email", name: "email", autocomplete: "email", required: true });
  const pw = newPasswordFields(t("password"));
  const status = h("div");
  const form = h("form", {
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.replaceChildren();
      try {
        const reply = await call("POST", "/api/v1/public/auth/register", {
          first_name: first.value, last_name: last.value, email: email.value,
          password: pw.password.value, confirm_password: pw.confirm.value, lang: currentLanguage()?.iso_code ?? "",
        });
        form.replaceChildren(h("p", { class: "notice", "data-test": "registered" }, reply.message),
          h("a", { href: "/login", "data-link": true }, t("sign_in")));
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  },
  h("h1", {}, t("register")),
  h("label", {}, t("first_name"), first),
  h("label", {}, t("last_name"), last),
  h("label", {}, t("email"), email),
  ...pw.nodes,
  h("div", { class: "row" }, h("button", { type: "submit", "data-test": "register" }, t("register"))),
  status,
  h("a", { href: "/login", "data-link": true }, t("sign_in")));
  mount(h("div", { class: "card narrow" }, form));
}

export function forgotPasswordView() {
  const email = h("input", { type: "email", name: "email", autocomplete: "email", required: true });
  const status = h("div");
  const form = h("form", {
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.replaceChildren();
      try {
        const reply = await call("POST", "/api/v1/public/auth/forgot-password", { email: email.value });
        form.replaceChildren(h("p", { class: "notice", "data-test": "link-sent" }, reply.message),
          h("a", { href: "/login", "data-link": true }, t("sign_in")));
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  },
  h("h1", {}, t("forgot_password")),
  h("label", {}, t("email"), email),
  h("div", { class: "row" }, h("button", { type: "submit", "data-test": "send-link" }, t("send_link"))),
  status,
  h("a", { href: "/login", "data-link": true }, t("sign_in")));
  mount(h("div", { class: "card narrow" }, form));
}
