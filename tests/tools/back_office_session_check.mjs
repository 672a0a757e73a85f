// The back office keeps a person signed in while the refresh token lives, on a server whose access
// tokens last two seconds: after they expire (and the browser has dropped them and is_authenticated),
// a reload and a new tab renew silently. Signing out, a session ended from another browser and an
// account deactivated by an administrator each land on sign-in. A screenshot is written to SHOT_DIR
// at every step.
//
//   node tests/tools/back_office_session_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS
// JSON_ARGS: {"customer":{"email","password"},"admin":{"email","password"}}
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";
import path from "node:path";

const [base, executablePath, shotDir, argsText] = process.argv.slice(2);
if (!base || !executablePath || !shotDir || !argsText) {
  console.error("usage: back_office_session_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS");
  process.exit(2);
}
const args = JSON.parse(argsText);
const failures = [];
const steps = [];
const check = (ok, message) => { if (!ok) failures.push(message); return ok; };
const timeout = 30000;

const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
const shot = async (page, name) => {
  steps.push(name);
  await page.screenshot({ path: path.join(shotDir, `${String(steps.length).padStart(2, "0")}-${name}.png`), fullPage: true });
};
const watch = (page) => page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));
const signedInAs = (page, email) =>
  page.waitForSelector(`[data-test=signed-in-as]:has-text("${email}")`, { timeout });

async function signIn(page, who) {
  await page.goto(`${base}/login`, { waitUntil: "load", timeout });
  await page.fill("input[name=email]", who.email);
  await page.fill("input[name=password]", who.password);
  await page.click("[data-test=sign-in]");
  await signedInAs(page, who.email);
}
// Waits until the browser has dropped the expired access token and is_authenticated.
async function accessTokenExpired(context) {
  for (;;) {
    const names = (await context.cookies()).map((c) => c.name);
    if (!names.includes("access_token") && !names.includes("is_authenticated")) return;
    await new Promise((r) => setTimeout(r, 200));
  }
}
const onSignIn = (page) => page.waitForURL(/\/login$/, { timeout });

try {
  const context = await browser.newContext({ locale: "en-GB" });
  const page = await context.newPage();
  watch(page);

  // Reload after the access token expired: still signed in, with a new access token.
  await signIn(page, args.customer);
  await page.waitForURL(/\/reports$/, { timeout });
  await accessTokenExpired(context);
  await page.reload({ waitUntil: "load", timeout });
  await signedInAs(page, args.customer.email);
  check(new URL(page.url()).pathname === "/reports", `reload showed ${page.url()}`);
  check((await context.cookies()).some((c) => c.name === "access_token"), "no new access token after the reload");
  await shot(page, "reload-renewed");

  // A new tab after the access token expired again.
  await accessTokenExpired(context);
  const tab = await context.newPage();
  watch(tab);
  await tab.goto(`${base}/`, { waitUntil: "load", timeout });
  await signedInAs(tab, args.customer.email);
  await shot(tab, "new-tab-renewed");
  await tab.close();

  // Signing out lands on sign-in, and a reload does not sign in again.
  await page.click("[data-test=sign-out]");
  await onSignIn(page);
  await page.reload({ waitUntil: "load", timeout });
  await page.waitForSelector("[data-test=sign-in]", { timeout });
  check(await page.locator("[data-test=signed-in-as]").count() === 0, "signed in again after signing out");
  check(new URL(page.url()).pathname === "/login", `after sign-out and reload: ${page.url()}`);
  await shot(page, "signed-out");

  // A session ended from another browser: the next call of the page lands on sign-in.
  await signIn(page, args.customer);
  const other = await browser.newContext();
  const otherPage = await other.newPage();
  watch(otherPage);
  await signIn(otherPage, args.customer);
  const ended = await otherPage.evaluate(async () =>
    (await fetch("/api/v1/restricted/sessions/revoke-others", { method: "POST" })).status);
  check(ended >= 200 && ended < 300, `revoke-others answered ${ended}`);
  await accessTokenExpired(context);
  await page.click("a[href='/reports']");
  await onSignIn(page);
  await shot(page, "session-ended");
  await other.close();

  // An account deactivated by an administrator: the next call lands on sign-in.
  await signIn(page, args.customer);
  const adminContext = await browser.newContext();
  const adminPage = await adminContext.newPage();
  watch(adminPage);
  await signIn(adminPage, args.admin);
  const patched = await adminPage.evaluate(async (email) => {
    const found = await (await fetch(`/api/v1/restricted/admin/customers?query=${encodeURIComponent(email)}`)).json();
    const id = found.items.find((c) => c.email === email).id;
    return (await fetch(`/api/v1/restricted/admin/customers/${id}`, {
      method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ is_active: false }),
    })).status;
  }, args.customer.email);
  check(patched === 200, `deactivation answered ${patched}`);
  await page.click("a[href='/reports']");
  await onSignIn(page);
  await shot(page, "deactivated");
  await adminContext.close();
} catch (err) {
  failures.push(`step after ${steps.at(-1) ?? "start"}: ${err.message}`);
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ok: failures.length === 0, steps, failures }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
