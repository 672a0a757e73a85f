// A question that needs an answer before an administrator's change: a modal dialog with the
// question, Confirm and Cancel. Resolves true for Confirm; Escape and Cancel resolve false.

import { h } from "./dom.js";
import { t } from "./i18n.js";

export function confirmAction(question) {
  return new Promise((resolve) => {
    const text = h("p", { id: "confirm-text" }, question);
    const dialog = h("dialog", { class: "confirm", "data-test": "confirm", "aria-labelledby": "confirm-text" }, text);
    const close = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    dialog.append(h("div", { class: "row" },
      h("button", { "data-test": "confirm-yes", onclick: () => close(true) }, t("confirm")),
      h("button", { class: "secondary", "data-test": "confirm-no", onclick: () => close(false) }, t("cancel"))));
    dialog.addEventListener("cancel", (ev) => { ev.preventDefault(); close(false); });
    document.body.append(dialog);
    dialog.showModal();
  });
}
