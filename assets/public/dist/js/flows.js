// The pages behind the links of the mails: /{lang}/verify-email?token= completes a registration
// (and signs the customer in), /{lang}/reset-password?token= sets a new password.

import { call } from "./api.js";
import { errorLine, h, mount } from "./dom.js";
import { t } from "./i18n.js";

export async function verifyEmailView({ token, onSignedIn }) {
  const card = mount(h("div", { class: "card narrow" }, h("h1", {}, t("verify_title")), h("p", {}, t("verifying"))));
  try {
    const reply = await call("POST", "/api/v1/public/auth/complete-registration", { token });
    card.replaceChildren(h("h1", {}, t("verify_title")), h("p", { class: "notice", "data-test": "verified" }, t("verified")));
    await onSignedIn(reply.user, { keepView: true });
  } catch (err) {
    card.replaceChildren(h("h1", {}, t("verify_title")), errorLine(err));
  }
}

export function resetPasswordView({ token }) {
  const password = h("input", { type: "password", name: "password", autocomplete: "new-password", required: true });
  const status = h("div");
  const form = h("form", {
    onsubmit: async (ev) => {
      ev.preventDefault();
      try {
        const reply = await call("POST", "/api/v1/public/auth/reset-password", { token, password: password.value });
        form.replaceChildren(h("p", { class: "notice", "data-test": "reset-done" }, reply.message),
          h("a", { href: "/login", "data-link": true }, t("sign_in")));
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  },
  h("h1", {}, t("reset_title")),
  h("label", {}, t("new_password"), password),
  h("div", { class: "row" }, h("button", { type: "submit", "data-test": "save-password" }, t("save"))),
  status);
  mount(h("div", { class: "card narrow" }, form));
}
