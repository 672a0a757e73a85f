// Walks through two-factor sign-in in the back office of a running server in headless Chromium:
// the customer signs in, sets it up on the Account page (the QR code shown, the key), confirms it
// with a code, sees the recovery codes once, signs out, and signs in again through the code page
// with a code and then with a recovery code. oathtool makes the codes and zbarimg reads the QR code
// back. A screenshot is written to SHOT_DIR at every step.
//
//   node tests/tools/totp_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS
// JSON_ARGS: {"customer","password"}
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import path from "node:path";

const [base, executablePath, shotDir, argsText] = process.argv.slice(2);
if (!base || !executablePath || !shotDir || !argsText) {
  console.error("usage: totp_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS");
  process.exit(2);
}
const args = JSON.parse(argsText);
const failures = [];
const steps = [];
const check = (ok, message) => { if (!ok) failures.push(message); return ok; };
const timeout = 30000;

// The code of `secret` for the step `offset` steps from now, away from a step's end.
async function code(secret, offset) {
  while (Math.floor(Date.now() / 1000) % 30 >= 27) await new Promise((r) => setTimeout(r, 500));
  const now = Math.floor(Date.now() / 1000) + 30 * offset;
  return execFileSync("oathtool", ["--totp", "--base32", `--now=@${now}`, secret]).toString().trim();
}

const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
let page;
const shot = async (name) => {
  steps.push(name);
  await page.screenshot({ path: path.join(shotDir, `totp-${String(steps.length).padStart(2, "0")}-${name}.png`), fullPage: true });
};
const api = (p) => page.evaluate(async (p) => { const r = await fetch(p); return { status: r.status, body: await r.json() }; }, p);

async function password() {
  await page.goto(`${base}/login`, { waitUntil: "load", timeout });
  await page.fill("input[name=email]", args.customer);
  await page.fill("input[name=password]", args.password);
  await page.click("[data-test=sign-in]");
}
async function signedIn() {
  await page.waitForSelector(`[data-test=signed-in-as]:has-text("${args.customer}")`, { timeout });
}

try {
  const context = await browser.newContext({ acceptDownloads: true, locale: "en-GB" });
  page = await context.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));

  await password();
  await signedIn();
  await page.click("[data-test=nav-account]");
  await page.locator("[data-test=totp-setup]").waitFor({ timeout });
  const setupReply = page.waitForResponse((r) => r.url().endsWith("/api/v1/restricted/account/totp/setup"), { timeout });
  await page.click("[data-test=totp-setup] button[type=submit]");
  const uri = (await (await setupReply).json()).otpauth_uri;
  await page.locator("[data-test=totp-qr]").waitFor({ timeout });
  // zbar reads the QR code as the browser drew it: it must give back the otpauth URI.
  const qrShot = path.join(shotDir, "totp-qr.png");
  await page.locator("[data-test=totp-qr]").screenshot({ path: qrShot });
  const decoded = execFileSync("zbarimg", ["--raw", "-q", qrShot]).toString().trim();
  check(decoded === uri, `the QR code reads ${decoded}, not ${uri}`);
  const secret = (await page.textContent("[data-test=totp-secret]")).trim();
  check(/^[A-Z2-7]{32}$/.test(secret), `the key shown: ${secret}`);
  const qr = await page.locator("[data-test=totp-qr] path").getAttribute("d");
  check(qr && qr.length > 100, "the QR code drawn");
  await shot("setup");
  await page.fill("[data-test=totp-enable] input[name=code]", await code(secret, -1));
  await page.click("[data-test=totp-enable] button[type=submit]");
  await page.locator("[data-test=totp-recovery-codes]").waitFor({ timeout });
  const recovery = (await page.textContent("[data-test=totp-recovery-codes] pre")).trim().split("\n");
  check(recovery.length === 10, `ten recovery codes shown: ${recovery.length}`);
  check((await page.getAttribute("[data-test=totp-download]", "download")) === "recovery-codes.txt", "download offered");
  const state = await api("/api/v1/restricted/account/totp");
  check(state.body.enabled === true, `enabled: ${JSON.stringify(state.body)}`);
  await shot("enabled");

  // The password alone no longer signs in: the code page asks for the second step.
  await page.evaluate(() => fetch("/api/v1/public/auth/logout", { method: "POST" }));
  await password();
  await page.locator("[data-test=second-step]").waitFor({ timeout });
  check((await api("/api/v1/public/auth/me")).status === 401, "no session before the code");
  await shot("code-page");
  await page.fill("[data-test=second-step] input[name=code]", "abcdef");
  await page.click("[data-test=second-step-submit]");
  await page.locator("[data-test=second-step] .error").waitFor({ timeout });
  await page.fill("[data-test=second-step] input[name=code]", await code(secret, 0));
  await page.click("[data-test=second-step-submit]");
  await signedIn();
  await shot("signed-in-with-code");

  await page.evaluate(() => fetch("/api/v1/public/auth/logout", { method: "POST" }));
  await password();
  await page.locator("[data-test=second-step]").waitFor({ timeout });
  await page.fill("[data-test=second-step] input[name=code]", recovery[0]);
  await page.click("[data-test=second-step-submit]");
  await signedIn();
  await shot("signed-in-with-recovery-code");
  const left = await api("/api/v1/restricted/account/totp");
  check(left.body.recovery_codes_left === 9, `one recovery code used: ${JSON.stringify(left.body)}`);
} catch (err) {
  failures.push(`step after ${steps.at(-1) ?? "start"}: ${err.message}`);
  try { await shot("failure"); } catch { /* no page */ }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ok: failures.length === 0, steps, failures }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
