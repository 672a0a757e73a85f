// The signed-in customer's own account: profile (names, language, time zone), password, e-mail
// address, sessions with "sign out" per device and everywhere else, read-only access tokens,
// two-factor sign-in, the export and the deletion; and the page behind the mailed link that
// confirms a new address.

import { call, get } from "./api.js";
import { errorLine, h, mount, scrollBox } from "./dom.js";
import { allLanguages, t } from "./i18n.js";
import { newPasswordFields } from "./register.js";

const base = "/api/v1/restricted/account";

// A form whose submit runs `send` and shows its message, or the failure, in its own status line.
function section(title, test, fields, label, send) {
  const status = h("div", { "data-test": `${test}-status` });
  const form = h("form", {
    "data-test": test,
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.replaceChildren();
      try {
        const message = await send();
        if (message) status.replaceChildren(h("p", { class: "notice" }, message));
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  }, h("h2", {}, title), ...fields, h("div", { class: "row" }, h("button", { type: "submit" }, label)), status);
  return h("div", { class: "card" }, form);
}

const currentPassword = () =>
  h("input", { type: "password", name: "current_password", autocomplete: "current-password", required: true });

function zoneChoices() {
  const zones = typeof Intl.supportedValuesOf === "function" ? Intl.supportedValuesOf("timeZone") : [];
  return h("datalist", { id: "time-zones" }, zones.map((z) => h("option", { value: z })));
}

async function sessionsCard() {
  const card = h("div", { class: "card", "data-test": "sessions" }, h("h2", {}, t("sessions")));
  const fill = async () => {
    const sessions = await get("/api/v1/restricted/sessions");
    const rows = sessions.map((s) => h("tr", { "data-test": s.current ? "session-current" : "session" },
      h("td", {}, s.user_agent || "—"), h("td", {}, s.ip), h("td", {}, new Date(s.last_used_at).toLocaleString()),
      h("td", {}, s.current ? t("this_device") : h("button", {
        class: "secondary", "data-test": "end-session",
        onclick: async () => { await call("DELETE", `/api/v1/restricted/sessions/${s.id}`); await fill(); },
      }, t("sign_out_device")))));
    card.replaceChildren(h("h2", {}, t("sessions")),
      scrollBox(t("sessions"), h("table", {},
        h("thead", {}, h("tr", {}, h("th", {}, t("client")), h("th", {}, t("address")), h("th", {}, t("last_used")), h("td", {}))),
        h("tbody", {}, rows))),
      h("div", { class: "row" }, h("button", {
        class: "secondary", "data-test": "end-others",
        onclick: async () => { await call("POST", "/api/v1/restricted/sessions/revoke-others"); await fill(); },
      }, t("sign_out_everywhere_else"))));
  };
  try { await fill(); } catch (err) { card.append(errorLine(err)); }
  return card;
}

// ---- Access tokens: read-only tokens for scripts, each shown once when made. ----
const tokensBase = `${base}/tokens`;

async function accessTokensCard() {
  const card = h("div", { class: "card", "data-test": "access-tokens" }, h("h2", {}, t("access_tokens")));
  const name = h("input", { name: "token_name", required: true, maxlength: 100, "data-test": "token-name" });
  const days = h("input", { type: "number", name: "expires_in_days", min: 1, max: 365, value: 90, required: true,
    "data-test": "token-days" });
  const shown = h("div", { "data-test": "token-shown" });
  const status = h("div", { "data-test": "access-tokens-status" });
  const list = h("div", {});
  const fill = async () => {
    const tokens = await get(tokensBase);
    const rows = tokens.map((tk) => h("tr", { "data-test": "token-row" },
      h("td", {}, tk.name), h("td", {}, new Date(tk.created_at).toLocaleString()),
      h("td", {}, new Date(tk.expires_at).toLocaleString()),
      h("td", {}, tk.last_used_at ? new Date(tk.last_used_at).toLocaleString() : t("never_used")),
      h("td", {}, h("button", {
        class: "secondary", "data-test": "end-token",
        onclick: async () => {
          status.replaceChildren();
          try { await call("DELETE", `${tokensBase}/${tk.id}`); await fill(); } catch (err) { status.replaceChildren(errorLine(err)); }
        },
      }, t("end_token")))));
    list.replaceChildren(tokens.length === 0 ? h("p", { "data-test": "no-tokens" }, t("no_tokens")) : h("table", {},
      h("tr", {}, h("th", {}, t("token_name")), h("th", {}, t("created")), h("th", {}, t("token_expires")), h("th", {}, t("last_used")),
        h("th", {})), rows));
  };
  const form = h("form", {
    "data-test": "create-token",
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.replaceChildren();
      shown.replaceChildren();
      try {
        const made = await call("POST", tokensBase, { name: name.value, expires_in_days: Number(days.value) });
        const value = h("input", { readonly: true, value: made.token, "data-test": "token-value", size: 48 });
        shown.replaceChildren(h("p", { class: "notice" }, t("token_shown_once")), value,
          h("button", { type: "button", class: "secondary", onclick: () => navigator.clipboard?.writeText(made.token) }, t("copy_token")));
        name.value = "";
        await fill();
      } catch (err) {
        status.replaceChildren(errorLine(err));
      }
    },
  }, h("label", {}, t("token_name"), name), h("label", {}, t("token_days"), days),
  h("div", { class: "row" }, h("button", { type: "submit" }, t("create_token"))));
  card.append(h("p", {}, t("access_tokens_intro")), form, shown, status, list);
  try { await fill(); } catch (err) { status.replaceChildren(errorLine(err)); }
  return card;
}
// ---- End of access tokens. ----

export async function accountView({ onProfile, onDeleted }) {
  const view = mount(h("div", {}, h("p", {}, "…")));
  let profile;
  try {
    profile = await get(base);
  } catch (err) {
    view.replaceChildren(errorLine(err));
    return;
  }
  const first = h("input", { name: "first_name", value: profile.first_name, required: true, maxlength: 100 });
  const last = h("input", { name: "last_name", value: profile.last_name, required: true, maxlength: 100 });
  const lang = h("select", { name: "lang" },
    allLanguages().map((l) => h("option", { value: l.iso_code, selected: l.iso_code === profile.lang }, l.name)));
  const zone = h("input", { name: "time_zone", list: "time-zones", value: profile.time_zone ?? "", placeholder: "Europe/Warsaw" });
  const profileCard = section(t("profile"), "profile", [
    h("p", { "data-test": "account-email" }, profile.email),
    h("label", {}, t("first_name"), first), h("label", {}, t("last_name"), last),
    h("label", {}, t("language"), lang), h("label", {}, t("time_zone"), zone, zoneChoices()),
  ], t("save"), async () => {
    profile = await call("PATCH", base, { first_name: first.value, last_name: last.value, lang: lang.value, time_zone: zone.value });
    await onProfile?.(profile);
    return t("saved");
  });

  let passwordCard;
  if (profile.has_password) {
    const current = currentPassword();
    const pw = newPasswordFields();
    passwordCard = section(t("change_password"), "password", [h("label", {}, t("current_password"), current), ...pw.nodes],
      t("save"), async () => (await call("POST", `${base}/password`, {
        current_password: current.value, new_password: pw.password.value, confirm_password: pw.confirm.value,
      })).message);
  } else {
    passwordCard = h("div", { class: "card" }, h("h2", {}, t("change_password")),
      h("p", { "data-test": "no-password" }, t("no_password_yet")),
      h("a", { href: "/forgot-password", "data-link": true }, t("forgot_password")));
  }

  const newEmail = h("input", { type: "email", name: "new_email", autocomplete: "email", required: true });
  const emailCurrent = currentPassword();
  const emailCard = section(t("change_email"), "email", [h("label", {}, t("new_email"), newEmail),
    profile.has_password ? h("label", {}, t("current_password"), emailCurrent) : null],
  t("send_link"), async () => (await call("POST", `${base}/email`, {
    new_email: newEmail.value, ...(profile.has_password ? { current_password: emailCurrent.value } : {}),
  })).message);

  const exportCard = h("div", { class: "card" }, h("h2", {}, t("export_data")),
    h("a", { href: `${base}/export`, download: "account.json", "data-test": "export" }, t("download_export")));

  const deleteCurrent = currentPassword();
  const deleteCard = section(t("delete_account"), "delete", [h("p", {}, t("delete_warning")),
    profile.has_password ? h("label", {}, t("current_password"), deleteCurrent) : null],
  t("delete_account"), async () => {
    if (!window.confirm(t("delete_confirm"))) return null;
    await call("DELETE", base, profile.has_password ? { current_password: deleteCurrent.value } : {});
    await onDeleted?.();
    return null;
  });

  view.replaceChildren(h("h1", {}, t("account")), profileCard, passwordCard, emailCard, await sessionsCard(),
    await accessTokensCard(), await twoFactorCard(profile), exportCard, deleteCard);
}

export async function confirmEmailView({ token }) {
  const card = mount(h("div", { class: "card narrow" }, h("h1", {}, t("confirm_email_title")), h("p", {}, t("confirming_email"))));
  try {
    const reply = await call("POST", "/api/v1/public/auth/confirm-email", { token });
    card.replaceChildren(h("h1", {}, t("confirm_email_title")), h("p", { class: "notice", "data-test": "email-confirmed" }, reply.message),
      h("a", { href: "/login", "data-link": true }, t("sign_in")));
  } catch (err) {
    card.replaceChildren(h("h1", {}, t("confirm_email_title")), errorLine(err));
  }
}

// ---- Two-factor sign-in ----------------------------------------------------------------------
// Setup shows the QR code and the secret, a code confirms it, and the recovery codes are shown once
// with copy and download; once enabled, new recovery codes or disabling take a code.

const totpBase = `${base}/totp`;

const totpCodeInput = () =>
  h("input", { name: "code", inputmode: "numeric", autocomplete: "one-time-code", required: true, maxlength: 32 });

// The server's QR code, parsed as SVG (never as HTML) and kept only when it holds nothing that runs.
function qrImage(text) {
  const doc = new DOMParser().parseFromString(text, "image/svg+xml");
  const root = doc.documentElement;
  if (root.nodeName !== "svg" || doc.querySelector("parsererror, script, foreignObject, [onload]")) return null;
  const el = document.importNode(root, true);
  el.setAttribute("data-test", "totp-qr");
  return el;
}

function recoveryCodesBlock(codes) {
  const text = `${codes.join("\n")}\n`;
  const download = h("a", { download: "recovery-codes.txt", "data-test": "totp-download" }, t("totp_download"));
  download.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  return h("div", { "data-test": "totp-recovery-codes" }, h("p", { class: "notice" }, t("totp_recovery_note")),
    h("pre", {}, text),
    h("div", { class: "row" }, h("button", {
      type: "button", class: "secondary", "data-test": "totp-copy",
      onclick: () => navigator.clipboard?.writeText(text),
    }, t("totp_copy")), download));
}

async function twoFactorCard(profile) {
  const card = h("div", { class: "card", "data-test": "totp" });
  const form = (test, fields, label, send) => {
    const status = h("div", { "data-test": `${test}-status` });
    return h("form", {
      "data-test": test,
      onsubmit: async (ev) => {
        ev.preventDefault();
        status.replaceChildren();
        try {
          await send(status);
        } catch (err) {
          status.replaceChildren(errorLine(err));
        }
      },
    }, ...fields, h("div", { class: "row" }, h("button", { type: "submit" }, label)), status);
  };
  const fill = async (shown) => {
    const state = await get(totpBase);
    if (!state.enabled) {
      card.replaceChildren(h("h2", {}, t("two_factor")), h("p", { "data-test": "totp-state" }, t("totp_off")),
        form("totp-setup", [], t("totp_setup"), async () => {
          const setup = await call("POST", `${totpBase}/setup`, {});
          const code = totpCodeInput();
          card.replaceChildren(h("h2", {}, t("two_factor")), h("p", {}, t("totp_scan")), qrImage(setup.qr_svg),
            h("p", {}, t("totp_secret"), " ", h("code", { "data-test": "totp-secret" }, setup.secret)),
            form("totp-enable", [h("label", {}, t("totp_code"), code)], t("totp_enable"), async () => {
              const reply = await call("POST", `${totpBase}/enable`, { code: code.value });
              await fill(recoveryCodesBlock(reply.recovery_codes));
            }));
        }));
      return;
    }
    const renewCode = totpCodeInput();
    const disableCode = totpCodeInput();
    const disablePassword = currentPassword();
    card.replaceChildren(h("h2", {}, t("two_factor")),
      h("p", { "data-test": "totp-state" }, t("totp_on"), " ", t("totp_codes_left"), " ", String(state.recovery_codes_left)),
      shown ?? null,
      form("totp-renew", [h("label", {}, t("totp_code"), renewCode)], t("totp_new_codes"), async () => {
        const reply = await call("POST", `${totpBase}/recovery-codes`, { code: renewCode.value });
        await fill(recoveryCodesBlock(reply.recovery_codes));
      }),
      form("totp-disable", [profile.has_password ? h("label", {}, t("current_password"), disablePassword) : null,
        h("label", {}, t("totp_code_or_recovery"), disableCode)], t("totp_disable"), async () => {
        await call("POST", `${totpBase}/disable`, {
          code: disableCode.value, ...(profile.has_password ? { current_password: disablePassword.value } : {}),
        });
        await fill();
      }));
  };
  try {
    await fill();
  } catch (err) {
    card.replaceChildren(h("h2", {}, t("two_factor")), errorLine(err));
  }
  return card;
}
