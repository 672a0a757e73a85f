// Every screen of the back office of a running server in headless Chromium, at 1280×800 and at a
// phone's 390×844: signed out (sign-in, registration, forgot-password, the pages of the mailed
// links), as a customer (reports, the report of any period, the account, a page that does not
// exist) and as an administrator (the customer list, a customer with its confirmation question, an
// unknown customer). On each: no horizontal scrolling, no critical or serious finding of axe-core
// (injected here, never served by the app), no console error and no script error. The reports, the
// report of any period, the customer list and a customer's audit trail keep their choices in the
// address: a shared link, reload, back and forward show the same view. A screenshot of every
// screen at both sizes is written to SHOT_DIR.
//
//   node tests/tools/back_office_screens_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS
// JSON_ARGS: {"admin":{"email","password"},"customer":{"email","password"},"pagedRepo":"owner/name",
//             "pagedYear":2022}
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import path from "node:path";

const [base, executablePath, shotDir, argsText] = process.argv.slice(2);
if (!base || !executablePath || !shotDir || !argsText) {
  console.error("usage: back_office_screens_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS");
  process.exit(2);
}
const args = JSON.parse(argsText);
const axeSource = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const failures = [];
const steps = [];
const check = (ok, message) => { if (!ok) failures.push(message); return ok; };
const timeout = 30000;
const sizes = [["desktop", { width: 1280, height: 800 }], ["phone", { width: 390, height: 844 }]];

const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
let page;
let consoleErrors = [];

async function openPage(context) {
  page = await context.newPage();
  page.on("pageerror", (err) => failures.push(`page error on ${page.url()}: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    // The API's refusals a screen expects (the refresh of a signed-out visitor, an unknown id, a
    // used link) are logged by the browser as failed loads; they are answers, not faults.
    const where = msg.location()?.url ?? "";
    if (/^Failed to load resource: the server responded with a status of 4\d\d/.test(msg.text()) &&
        new URL(where, base).pathname.startsWith("/api/")) return;
    consoleErrors.push(msg.text());
  });
}

// One screen at both sizes: loads `address`, waits for `ready`, and judges what it shows; `then`
// may go on to a state of the screen (an open dialog) and judge that too.
async function screen(name, address, ready, then) {
  for (const [size, viewport] of sizes) {
    const label = `${name} (${size})`;
    steps.push(label);
    consoleErrors = [];
    await page.setViewportSize(viewport);
    await page.goto(`${base}${address}`, { waitUntil: "load", timeout });
    try {
      await page.locator(ready).first().waitFor({ timeout });
      // The replies still on their way (the audit trail, a chart) are part of the screen.
      await page.waitForLoadState("networkidle", { timeout });
      await judge(label);
      if (then) await then(label);
    } finally {
      await page.screenshot({ path: path.join(shotDir, `${String(steps.length).padStart(2, "0")}-${name}-${size}.png`), fullPage: true });
    }
  }
}

// What the page shows now: no wider than its window, no critical or serious axe finding, no
// console error since the screen was loaded.
async function judge(label) {
  const widths = await page.evaluate(() => ({ scroll: document.scrollingElement.scrollWidth, inner: innerWidth }));
  check(widths.scroll <= widths.inner, `${label}: ${widths.scroll} px wide in a ${widths.inner} px window`);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const found = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  for (const v of found.violations.filter((v) => v.impact === "critical" || v.impact === "serious")) {
    failures.push(`${label}: axe ${v.impact} ${v.id} at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }
  check(consoleErrors.length === 0, `${label}: console errors ${JSON.stringify(consoleErrors)}`);
}

async function signIn(who) {
  await page.setViewportSize(sizes[0][1]);
  await page.goto(`${base}/login`, { waitUntil: "load", timeout });
  await page.fill("input[name=email]", who.email);
  await page.fill("input[name=password]", who.password);
  await page.click("[data-test=sign-in]");
  await page.waitForSelector(`[data-test=signed-in-as]:has-text("${who.email}")`, { timeout });
}

const api = (p) => page.evaluate(async (p) => (await fetch(p)).json(), p);
const pathAndQuery = () => { const u = new URL(page.url()); return u.pathname + u.search; };

try {
  // Signed out.
  await openPage(await browser.newContext({ locale: "en-GB" }));
  await screen("sign-in", "/login", "[data-test=sign-in]");
  await screen("register", "/register", "[data-test=register]");
  await screen("forgot-password", "/forgot-password", "[data-test=send-link]");
  await screen("reset-password", "/en/reset-password?token=unknown", "[data-test=save-password]");
  await screen("verify-email", "/en/verify-email?token=unknown", "#view .error");
  await screen("confirm-email", "/en/confirm-email?token=unknown", "#view .error");

  // The customer.
  await openPage(await browser.newContext({ locale: "en-GB" }));
  await signIn(args.customer);
  const repos = await api("/api/v1/restricted/repo/get-repositories");
  const paged = repos.find((r) => `${r.owner}/${r.name}` === args.pagedRepo);
  check(paged !== undefined, `the customer has no ${args.pagedRepo}`);
  await screen("reports", "/reports", "[data-test=issues] table, [data-test=no-issues]");
  await screen("report", `/report?repo=${paged.id}&period=custom&from=${args.pagedYear}-01-01&to=${args.pagedYear}-12-31&by=month`,
    "[data-test=report-table] table");
  await screen("account", "/account", "[data-test=sessions] table");
  await screen("not-found", "/no-such-page", "[data-test=page-not-found]");

  // The reports' choices in the address: a shared link shows them; a page turned is a new
  // address that reload, back and forward show again.
  const issuesShown = (q, p) => page.locator(`[data-test=issues][data-repo="${paged.id}"][data-year="${args.pagedYear}"]` +
    `[data-quarter="${q}"][data-page="${p}"][data-size="5"] tbody tr`).first().waitFor({ timeout });
  const selects = async () => [await page.inputValue("[data-test=repo]"), await page.inputValue("[data-test=year]"),
    await page.inputValue("[data-test=quarter]"), await page.inputValue("[data-test=page-size]")];
  const shared = `/reports?repo=${paged.id}&year=${args.pagedYear}&quarter=1&page=1&size=5`;
  await page.goto(`${base}${shared}`, { waitUntil: "load", timeout });
  await issuesShown(1, 1);
  check(JSON.stringify(await selects()) === JSON.stringify([String(paged.id), String(args.pagedYear), "1", "5"]),
    `a shared link shows the choices ${JSON.stringify(await selects())}`);
  await page.click("[data-test=next]");
  await issuesShown(1, 2);
  check(pathAndQuery() === shared.replace("page=1", "page=2"), `the next page's address is ${pathAndQuery()}`);
  await page.reload({ waitUntil: "load", timeout });
  await issuesShown(1, 2);
  check((await page.textContent("[data-test=page-info]")).startsWith("Page 2 "), "the reload lost the page");
  await page.goBack({ waitUntil: "load", timeout });
  await issuesShown(1, 1);
  check(pathAndQuery() === shared, `back shows ${pathAndQuery()}`);
  await page.goForward({ waitUntil: "load", timeout });
  await issuesShown(1, 2);
  await page.goto(`${base}/reports?repo=${paged.id}&year=${args.pagedYear}&quarter=2&size=5`, { waitUntil: "load", timeout });
  await page.locator(`[data-test=issues][data-quarter="2"][data-year="${args.pagedYear}"]`).waitFor({ timeout });
  check(await page.inputValue("[data-test=quarter]") === "2", "a shared link's quarter is not chosen");
  // A choice made in the page goes into the address.
  await page.selectOption("[data-test=quarter]", "3");
  await page.waitForURL((u) => u.searchParams.get("quarter") === "3" && u.searchParams.get("page") === "1", { timeout });

  // The report of any period's choices from a shared link.
  const report = `/report?repo=${paged.id}&period=custom&from=${args.pagedYear}-01-01&to=${args.pagedYear}-06-30&by=worker&tz=Europe%2FWarsaw`;
  await page.goto(`${base}${report}`, { waitUntil: "load", timeout });
  await page.locator(`[data-test=report-table][data-repo="${paged.id}"][data-from="${args.pagedYear}-01-01"]` +
    `[data-to="${args.pagedYear}-06-30"][data-by="worker"][data-tz="Europe/Warsaw"] table`).waitFor({ timeout });
  const reportControls = await Promise.all(["repo", "period", "from", "to", "by", "tz"].map((n) => page.inputValue(`[data-test=report-${n}]`)));
  check(JSON.stringify(reportControls) === JSON.stringify([String(paged.id), "custom", `${args.pagedYear}-01-01`, `${args.pagedYear}-06-30`,
    "worker", "Europe/Warsaw"]), `a shared report link shows the choices ${JSON.stringify(reportControls)}`);

  // The administrator.
  await openPage(await browser.newContext({ locale: "en-GB" }));
  await signIn(args.admin);
  await screen("customers", "/admin/users", "[data-test=customers] table");
  const customer = ((await api(`/api/v1/restricted/admin/customers?query=${encodeURIComponent(args.customer.email)}`)).items ?? [])
    .find((c) => c.email === args.customer.email);
  check(customer !== undefined, "the administrator does not find the customer");
  await screen("customer", `/admin/users/${customer.id}`, "[data-test=events] h2", async (label) => {
    // The question before a deactivation, answered No.
    await page.click("[data-test=toggle-active]");
    await page.locator("[data-test=confirm]").waitFor({ timeout });
    await judge(`${label} asking`);
    await page.click("[data-test=confirm-no]");
    await page.locator("[data-test=confirm]").waitFor({ state: "detached", timeout });
  });
  await screen("unknown-customer", "/admin/users/999999999", "[data-test=not-found]");

  // The list's search, filters, order and page in the address: a shared link sets every control;
  // a search typed is a new address that reload, back and forward show again.
  const listControls = async () => Promise.all(["search", "status", "role", "sort"].map((n) => page.inputValue(`[data-test=customer-${n}]`)));
  const listed = () => page.locator("[data-test=customers] tbody tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.customer));
  const filtered = "/admin/users?query=kelvra.test&status=active&role=user&sort=-created_at&page=2";
  await page.goto(`${base}${filtered}`, { waitUntil: "load", timeout });
  await page.locator("[data-test=page-info]", { hasText: /^Page 2 / }).waitFor({ timeout });
  check(JSON.stringify(await listControls()) === JSON.stringify(["kelvra.test", "active", "user", "-created_at"]),
    `a shared link sets the controls ${JSON.stringify(await listControls())}`);
  await page.goto(`${base}/admin/users?sort=email`, { waitUntil: "load", timeout });
  await page.locator("[data-test=customers] tbody tr").first().waitFor({ timeout });
  const everyone = await listed();
  await page.fill("[data-test=customer-search]", args.customer.email);
  await page.press("[data-test=customer-search]", "Enter");
  await page.waitForURL((u) => u.searchParams.get("query") === args.customer.email && u.searchParams.get("sort") === "email", { timeout });
  const alone = async () => page.waitForFunction((email) => {
    const rows = document.querySelectorAll("[data-test=customers] tbody tr");
    return rows.length === 1 && rows[0].dataset.customer === email;
  }, args.customer.email, { timeout });
  await alone();
  await page.reload({ waitUntil: "load", timeout });
  await alone();
  await page.goBack({ waitUntil: "load", timeout });
  await page.waitForFunction((n) => document.querySelectorAll("[data-test=customers] tbody tr").length === n, everyone.length, { timeout });
  check(await page.inputValue("[data-test=customer-search]") === "", "back kept the search");
  await page.goForward({ waitUntil: "load", timeout });
  await alone();
  // A customer's page is its own address.
  await page.locator(`tr[data-customer="${args.customer.email}"] a`).click();
  await page.waitForURL(new RegExp(`/admin/users/${customer.id}$`), { timeout });
  await page.reload({ waitUntil: "load", timeout });
  await page.locator("[data-test=events] h2").waitFor({ timeout });
  check(await page.textContent("#view h1") === args.customer.email, "the reloaded customer page shows another customer");
  // The page of its audit trail too: ten role changes and the sign-in make a second page of ten
  // events.
  await page.evaluate(async ({ id }) => {
    for (const role of Array.from({ length: 10 }, (_, i) => (i % 2 ? "user" : "admin"))) {
      await fetch(`/api/v1/restricted/admin/customers/${id}`, { method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ role }) });
    }
  }, { id: customer.id });
  const trail = async (n) => (await api(`/api/v1/restricted/admin/customers/${customer.id}/events?page_number=${n}&elements_per_page=10`)).items ?? [];
  const trailShown = (n) => page.locator("[data-test=events] [data-test=page-info]", { hasText: new RegExp(`^Page ${n} of [2-9]`) }).waitFor({ timeout });
  await page.goto(`${base}/admin/users/${customer.id}`, { waitUntil: "load", timeout });
  await trailShown(1);
  await page.click("[data-test=events] [data-test=next]");
  await trailShown(2);
  check(pathAndQuery() === `/admin/users/${customer.id}?page=2`, `the trail's second page is at ${pathAndQuery()}`);
  check((await page.locator("[data-test=events] tbody tr").count()) === (await trail(2)).length, "the trail's second page is not the API's");
  await page.reload({ waitUntil: "load", timeout });
  await trailShown(2);
  await page.goBack({ waitUntil: "load", timeout });
  await trailShown(1);
  await page.goForward({ waitUntil: "load", timeout });
  await trailShown(2);
} catch (err) {
  failures.push(`step after ${steps.at(-1) ?? "start"}: ${err.message}`);
  try { await page.screenshot({ path: path.join(shotDir, "failure.png"), fullPage: true }); } catch { /* no page */ }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ok: failures.length === 0, steps, failures }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
