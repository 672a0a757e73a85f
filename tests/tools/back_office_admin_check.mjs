// The administrator's screens of a running server in headless Chromium: the customer list's
// search, filters and order live in the address (reload and back show the same list) and match the
// API's answer; on a customer's page deactivation, role changes and revoking a grant ask first
// (Cancel changes nothing), every change says it worked and shows in the customer's audit trail,
// a password reset link can be sent, and an unknown customer id shows a not-found page. No page
// breaks its Content-Security-Policy, and the Swagger page's "Try it out" is signed in by the
// back office's cookie. A screenshot is written to SHOT_DIR at every step.
//
//   node tests/tools/back_office_admin_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS
// JSON_ARGS: {"admin":{"email","password"},"customer":"email","grant":"owner/name"}
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";
import path from "node:path";

const [base, executablePath, shotDir, argsText] = process.argv.slice(2);
if (!base || !executablePath || !shotDir || !argsText) {
  console.error("usage: back_office_admin_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS");
  process.exit(2);
}
const args = JSON.parse(argsText);
const failures = [];
const steps = [];
const check = (ok, message) => { if (!ok) failures.push(message); return ok; };
const timeout = 30000;

const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
let page;
const shot = async (name) => {
  steps.push(name);
  await page.screenshot({ path: path.join(shotDir, `${String(steps.length).padStart(2, "0")}-${name}.png`), fullPage: true });
};
const api = (p) => page.evaluate(async (p) => (await fetch(p)).json(), p);
const listed = () => page.locator("[data-test=customers] tbody tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.customer));
const listShows = (emails) => page.waitForFunction((emails) =>
  JSON.stringify([...document.querySelectorAll("[data-test=customers] tbody tr")].map((tr) => tr.dataset.customer)) === JSON.stringify(emails),
emails, { timeout });
const latestEvent = (kind) => page.locator("[data-test=events] tbody tr").first().and(page.locator(`tr[data-event="${kind}"]`)).waitFor({ timeout });
const message = async (text) => {
  await page.locator("[data-test=message]", { hasText: text }).waitFor({ timeout });
};

try {
  const context = await browser.newContext({ locale: "en-GB" });
  page = await context.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));
  page.on("console", (msg) => { if (/Content Security Policy/i.test(msg.text())) failures.push(`CSP: ${msg.text()}`); });
  await page.goto(`${base}/login`, { waitUntil: "load", timeout });
  await page.fill("input[name=email]", args.admin.email);
  await page.fill("input[name=password]", args.admin.password);
  await page.click("[data-test=sign-in]");
  await page.waitForURL(/\/admin\/users$/, { timeout });

  // The list in the order asked for is the API's page in that order.
  await page.goto(`${base}/admin/users?sort=email`, { waitUntil: "load", timeout });
  const byEmail = ((await api("/api/v1/restricted/admin/customers?sort=email&elements_per_page=20")).items ?? []).map((c) => c.email);
  await listShows(byEmail);
  check(await page.inputValue("[data-test=customer-sort]") === "email", "the sort control does not show the address's order");
  await shot("list-by-email");

  // A search and a filter go into the address; reload and back show the same list.
  await page.goto(`${base}/admin/users?query=${encodeURIComponent(args.customer)}`, { waitUntil: "load", timeout });
  await listShows([args.customer]);
  await page.selectOption("[data-test=customer-status]", "inactive");
  await page.waitForURL((u) => u.searchParams.get("status") === "inactive" && u.searchParams.get("query") === args.customer, { timeout });
  await listShows([]);
  await page.reload({ waitUntil: "load", timeout });
  await page.locator("[data-test=customers] p").waitFor({ timeout });
  check(await page.inputValue("[data-test=customer-status]") === "inactive", "the status filter did not survive a reload");
  check(await page.inputValue("[data-test=customer-search]") === args.customer, "the search did not survive a reload");
  await shot("list-filtered");
  await page.goBack({ waitUntil: "load", timeout });
  await listShows([args.customer]);
  check(await page.inputValue("[data-test=customer-status]") === "", "back did not restore the status filter");

  // The customer's page: deactivation asks first; Cancel changes nothing.
  await page.locator(`tr[data-customer="${args.customer}"] a`).click();
  await page.waitForURL(/\/admin\/users\/\d+$/, { timeout });
  await page.locator("[data-test=events] h2").waitFor({ timeout });
  await page.click("[data-test=toggle-active]");
  await page.locator("[data-test=confirm]").waitFor({ timeout });
  check((await page.textContent("[data-test=confirm]")).includes(args.customer), "the question does not name the customer");
  await shot("confirm-deactivate");
  await page.click("[data-test=confirm-no]");
  await page.locator("[data-test=confirm]").waitFor({ state: "detached", timeout });
  check(await page.textContent("[data-test=active-state]") === "Active", "Cancel deactivated the customer");
  check((await page.locator("[data-test=events] tr[data-event=customer_deactivated]").count()) === 0, "Cancel wrote an event");

  await page.click("[data-test=toggle-active]");
  await page.click("[data-test=confirm-yes]");
  await page.locator("[data-test=active-state]", { hasText: /^Inactive$/ }).waitFor({ timeout });
  await message(`${args.customer} is deactivated.`);
  await latestEvent("customer_deactivated");
  await shot("deactivated");
  await page.click("[data-test=toggle-active]");  // activation takes nothing away: no question
  await page.locator("[data-test=active-state]", { hasText: /^Active$/ }).waitFor({ timeout });
  await message(`${args.customer} is active again.`);
  await latestEvent("customer_activated");

  // Role changes ask first both ways.
  await page.click("[data-test=toggle-role]");
  await page.click("[data-test=confirm-yes]");
  await message(`${args.customer} is now an administrator.`);
  await latestEvent("customer_role_changed");
  await page.click("[data-test=toggle-role]");
  await page.click("[data-test=confirm-yes]");
  await message(`${args.customer} is no longer an administrator.`);

  // A grant, then its revocation after the question.
  await page.fill("[data-test=repo-search]", args.grant);
  await page.press("[data-test=repo-search]", "Enter");
  await page.locator(`tr[data-repo="${args.grant}"] [data-test=grant]`).click();
  await message(`Access to ${args.grant} granted.`);
  await latestEvent("repository_granted");
  await page.locator(`[data-test=grants] tr[data-grant="${args.grant}"] [data-test=revoke]`).click();
  await page.click("[data-test=confirm-yes]");
  await message(`Access to ${args.grant} revoked.`);
  await page.locator(`[data-test=grants] tr[data-grant="${args.grant}"]`).waitFor({ state: "detached", timeout });
  await latestEvent("repository_revoked");

  // A password reset link, through the forgot-password flow.
  await page.click("[data-test=send-reset]");
  await message(`A password reset link was sent to ${args.customer}.`);
  await latestEvent("password_reset_requested");
  await shot("reset-sent");

  // The audit trail shown is the API's, newest first.
  const id = new URL(page.url()).pathname.split("/").pop();
  const trail = ((await api(`/api/v1/restricted/admin/customers/${id}/events?elements_per_page=10`)).items ?? []).map((e) => e.event);
  const shown = await page.locator("[data-test=events] tbody tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.event));
  check(JSON.stringify(shown) === JSON.stringify(trail), `events shown ${JSON.stringify(shown)}, the API says ${JSON.stringify(trail)}`);

  // An unknown id is a not-found page, without the customer's controls.
  await page.goto(`${base}/admin/users/999999999`, { waitUntil: "load", timeout });
  await page.locator("[data-test=not-found]").waitFor({ timeout });
  check(await page.locator("[data-test=repo-search], [data-test=toggle-active]").count() === 0, "controls on the not-found page");
  await shot("not-found");
  check((await listed()).length === 0, "a list on the not-found page");

  // The Swagger page with the sign-in cookie: GET /api/v1/public/auth/me answers the administrator.
  await page.goto(`${base}/swagger/index.html`, { waitUntil: "load", timeout });
  const me = page.locator(".opblock-get", { has: page.locator('[data-path="/api/v1/public/auth/me"]') }).first();
  await me.locator(".opblock-summary").click();
  await me.locator(".try-out__btn").click();
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/v1/public/auth/me"), { timeout });
  await me.locator(".execute").click();
  const reply = await answered;
  check(reply.status() === 200, `Try it out on /auth/me answered ${reply.status()}`);
  check(((await reply.json()).user?.email ?? "") === args.admin.email, "Try it out on /auth/me is not the administrator");
  await shot("swagger-signed-in");
} catch (err) {
  failures.push(`step after ${steps.at(-1) ?? "start"}: ${err.message}`);
  try { await shot("failure"); } catch { /* no page */ }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ok: failures.length === 0, steps, failures }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
