// Previous / next with "page N of M" for the {"items", "items_count"} replies.

import { h } from "./dom.js";
import { t } from "./i18n.js";

export function pager(page, size, count, go) {
  const pages = Math.max(1, Math.ceil(count / size));
  return h("div", { class: "row pager" },
    h("button", { class: "secondary", "data-test": "prev", disabled: page <= 1, onclick: () => go(page - 1) }, t("previous")),
    h("span", { "data-test": "page-info" }, t("page_of", { page, pages })),
    h("button", { class: "secondary", "data-test": "next", disabled: page >= pages, onclick: () => go(page + 1) }, t("next")));
}
