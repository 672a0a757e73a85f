// A small element builder: h("button", { onclick, class: "x" }, "text", child).

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  for (const c of children.flat()) el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return el;
}

export function mount(el) {
  const view = document.getElementById("view");
  view.replaceChildren(el);
  return el;
}

// A wide table (or chart) that scrolls sideways inside its card on a narrow screen; focusable and
// named, so that a keyboard can scroll it and a screen reader says what it holds.
export const scrollBox = (label, ...children) =>
  h("div", { class: "scroll", role: "region", "aria-label": label, tabindex: 0 }, ...children);

// A line for a failure, in the server's words (already in the page's language).
export const errorLine = (err) => h("p", { class: "error", role: "alert" }, err?.message ?? String(err));
