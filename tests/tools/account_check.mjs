// Walks through the back office's account screens of a running server in headless Chromium, in
// two phases so that the test can read the mails in between.
//   "forms":   registration and forgot-password from the sign-in page; then the customer signs in,
//              changes the profile, signs out another device, changes the password, asks for a new
//              address, downloads the export, and makes, sees once and ends an access token.
//   "confirm": the mailed link confirms the new address, the customer signs in with it and deletes
//              the account.
// The page's results are compared with the API's own answers, fetched with the same cookies. A
// screenshot is written to SHOT_DIR at every step.
//
//   node tests/tools/account_check.mjs PHASE BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS
// JSON_ARGS: {"newcomer","customer","password","newPassword","newEmail","timeZone","confirmURL"}
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import path from "node:path";

const [phase, base, executablePath, shotDir, argsText] = process.argv.slice(2);
if (!["forms", "confirm"].includes(phase) || !base || !executablePath || !shotDir || !argsText) {
  console.error("usage: account_check.mjs forms|confirm BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS");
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
  await page.screenshot({ path: path.join(shotDir, `${phase}-${String(steps.length).padStart(2, "0")}-${name}.png`), fullPage: true });
};
const api = (p) => page.evaluate(async (p) => { const r = await fetch(p); return { status: r.status, body: await r.json() }; }, p);

async function signIn(email, password) {
  await page.goto(`${base}/login`, { waitUntil: "load", timeout });
  await page.fill("input[name=email]", email);
  await page.fill("input[name=password]", password);
  await page.click("[data-test=sign-in]");
  await page.waitForSelector(`[data-test=signed-in-as]:has-text("${email}")`, { timeout });
}
async function openAccount() {
  await page.click("[data-test=nav-account]");
  await page.waitForURL(/\/account$/, { timeout });
  await page.locator("[data-test=account-email]").waitFor({ timeout });
}

try {
  const context = await browser.newContext({ acceptDownloads: true, locale: "en-GB" });
  page = await context.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));
  page.on("dialog", (d) => d.accept());

  if (phase === "forms") {
    // Registration from the sign-in page, the password rules shown beside a confirmation field.
    await page.goto(`${base}/login`, { waitUntil: "load", timeout });
    await page.click("[data-test=to-register]");
    await page.waitForURL(/\/register$/, { timeout });
    check((await page.textContent("[data-test=password-rules]")).includes("10"), "password rules shown");
    await page.fill("input[name=first_name]", "Nia");
    await page.fill("input[name=last_name]", "Newcomer");
    await page.fill("input[name=email]", args.newcomer);
    await page.fill("input[name=new_password]", args.password);
    await page.fill("input[name=confirm_password]", args.password + "x");
    await page.click("[data-test=register]");
    await page.locator(".error").waitFor({ timeout });
    await page.fill("input[name=confirm_password]", args.password);
    await page.click("[data-test=register]");
    await page.locator("[data-test=registered]").waitFor({ timeout });
    await shot("registered");

    // Forgot-password from the sign-in page.
    await page.goto(`${base}/login`, { waitUntil: "load", timeout });
    await page.click("[data-test=to-forgot]");
    await page.fill("input[name=email]", args.customer);
    await page.click("[data-test=send-link]");
    await page.locator("[data-test=link-sent]").waitFor({ timeout });
    await shot("reset-link-sent");

    // The profile.
    await signIn(args.customer, args.password);
    await openAccount();
    await shot("account");
    await page.fill("[data-test=profile] input[name=last_name]", "Renamed");
    await page.fill("[data-test=profile] input[name=time_zone]", args.timeZone);
    await page.click("[data-test=profile] button[type=submit]");
    await page.locator("[data-test=profile-status] .notice").waitFor({ timeout });
    const profile = await api("/api/v1/restricted/account");
    check(profile.body.last_name === "Renamed" && profile.body.time_zone === args.timeZone, `profile ${JSON.stringify(profile.body)}`);

    // Sign out the other device.
    await page.locator("[data-test=session]").first().waitFor({ timeout });
    const others = await page.locator("[data-test=session]").count();
    check(others === 1, `${others} other sessions shown`);
    await page.click("[data-test=end-session]");
    await page.waitForFunction(() => document.querySelectorAll("[data-test=session]").length === 0, null, { timeout });
    check((await api("/api/v1/restricted/sessions")).body.length === 1, "one session left");
    await shot("other-device-signed-out");

    // The password.
    await page.fill("[data-test=password] input[name=current_password]", args.password);
    await page.fill("[data-test=password] input[name=new_password]", args.newPassword);
    await page.fill("[data-test=password] input[name=confirm_password]", args.newPassword);
    await page.click("[data-test=password] button[type=submit]");
    await page.locator("[data-test=password-status] .notice").waitFor({ timeout });
    await shot("password-changed");

    // A new address: the link goes out.
    await page.fill("[data-test=email] input[name=new_email]", args.newEmail);
    await page.fill("[data-test=email] input[name=current_password]", args.newPassword);
    await page.click("[data-test=email] button[type=submit]");
    await page.locator("[data-test=email-status] .notice").waitFor({ timeout });
    await shot("email-link-sent");

    // The export.
    const [download] = await Promise.all([page.waitForEvent("download", { timeout }), page.click("[data-test=export]")]);
    const exported = JSON.parse(await readFile(await download.path(), "utf8"));
    check(exported.profile?.email === args.customer, `export profile ${JSON.stringify(exported.profile)}`);
    check(Array.isArray(exported.sessions) && exported.sessions.length === 1, "export sessions");
    check(!JSON.stringify(exported).includes("$2"), "no password hash in the export");

    // A read-only access token: made and shown once, listed without itself, reading the reports, then ended.
    await page.fill("[data-test=token-name]", "Sheet");
    await page.click("[data-test=create-token] button[type=submit]");
    await page.locator("[data-test=token-value]").waitFor({ timeout });
    const tokenValue = await page.inputValue("[data-test=token-value]");
    check(/^kvt_[0-9A-Za-z]{40}$/.test(tokenValue), `token shown: ${tokenValue}`);
    await page.locator("[data-test=token-row]").first().waitFor({ timeout });
    await shot("token-created");
    const reads = await page.evaluate(async (tok) => (await fetch("/api/v1/restricted/repo/get-repos",
      { credentials: "omit", headers: { Authorization: `Bearer ${tok}` } })).status, tokenValue);
    check(reads === 200, `the token reads the reports: ${reads}`);
    await page.reload({ waitUntil: "load", timeout });
    await page.locator("[data-test=token-row]").first().waitFor({ timeout });
    check(await page.locator("[data-test=token-value]").count() === 0, "the token is not shown again");
    check(!(await page.content()).includes(tokenValue), "the token is nowhere on the page");
    const tokens = await api("/api/v1/restricted/account/tokens");
    check(tokens.body.length === 1 && !JSON.stringify(tokens.body).includes(tokenValue), `tokens ${JSON.stringify(tokens.body)}`);
    await page.click("[data-test=end-token]");
    await page.locator("[data-test=no-tokens]").waitFor({ timeout });
    check((await api("/api/v1/restricted/account/tokens")).body.length === 0, "the token ended");
    const refused = await page.evaluate(async (tok) => (await fetch("/api/v1/restricted/repo/get-repos",
      { credentials: "omit", headers: { Authorization: `Bearer ${tok}` } })).status, tokenValue);
    check(refused === 401, `the ended token is refused: ${refused}`);
    await shot("token-ended");
  } else {
    // The mailed link switches the address; the customer signs in with it and deletes the account.
    await page.goto(`${base}${args.confirmURL}`, { waitUntil: "load", timeout });
    await page.locator("[data-test=email-confirmed]").waitFor({ timeout });
    await shot("email-confirmed");
    await signIn(args.newEmail, args.newPassword);
    await openAccount();
    check((await page.textContent("[data-test=account-email]")) === args.newEmail, "the new address shown");
    await page.fill("[data-test=delete] input[name=current_password]", args.newPassword);
    await page.click("[data-test=delete] button[type=submit]");
    await page.waitForURL(/\/login$/, { timeout });
    await shot("deleted");
    check((await api("/api/v1/public/auth/me").catch(() => ({ status: 0 }))).status === 401, "signed out after deletion");
  }
} catch (err) {
  failures.push(`step after ${steps.at(-1) ?? "start"}: ${err.message}`);
  try { await shot("failure"); } catch { /* no page */ }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ok: failures.length === 0, steps, failures }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
