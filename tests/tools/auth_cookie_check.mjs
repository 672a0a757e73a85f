// Signs in from a page of a running server in headless Chromium and reports which of the
// authentication cookies the page's own scripts can read. The page is a blank document served at
// the server's origin by the browser driver, so the cookies are the server's own. First, a form
// posted to the log-in from a page of another site must leave the browser signed out.
//
//   node tests/tools/auth_cookie_check.mjs BASE_URL CHROMIUM_PATH EMAIL PASSWORD
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";

const [base, executablePath, email, password] = process.argv.slice(2);
if (!base || !executablePath || !email || !password) {
  console.error("usage: auth_cookie_check.mjs BASE_URL CHROMIUM_PATH EMAIL PASSWORD");
  process.exit(2);
}
const origin = new URL(base).origin;
const failures = [];
const check = (ok, message) => { if (!ok) failures.push(message); };

const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));
  await page.route(`${origin}/__blank`, (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>blank</title>" }));
  await page.goto(`${origin}/__blank`, { waitUntil: "load", timeout: 60000 });

  // Log-in CSRF: a page of another site posts a form to the log-in; the browser must not come
  // away signed in. localhost and 127.0.0.1 are different sites to the browser.
  const foreign = `http://localhost:${new URL(base).port}`;
  for (const enctype of ["application/x-www-form-urlencoded", "text/plain"]) {
    const attacked = await browser.newContext();
    const evil = await attacked.newPage();
    const fields = enctype === "text/plain"
      ? `<input name='{"email":"${email}","password":"${password}","x":"' value='"}'>`
      : `<input name="email" value="${email}"><input name="password" value="${password}">`;
    await evil.route(`${foreign}/__evil`, (route) => route.fulfill({
      status: 200, contentType: "text/html",
      body: `<!doctype html><form method="POST" enctype="${enctype}" action="${origin}/api/v1/public/auth/login">` +
            `${fields}</form><script>document.forms[0].submit()</script>`,
    }));
    const answered = evil.waitForResponse((r) => r.url().endsWith("/api/v1/public/auth/login"), { timeout: 60000 });
    await evil.goto(`${foreign}/__evil`, { waitUntil: "load", timeout: 60000 });
    const reply = await answered;
    const got = (await attacked.cookies(origin)).map((c) => c.name);
    check(reply.status() === 403, `cross-site ${enctype} form: log-in status ${reply.status()}`);
    check(!got.includes("access_token") && !got.includes("refresh_token"),
          `cross-site ${enctype} form left cookies: ${JSON.stringify(got)}`);
    await attacked.close();
  }

  const before = await page.evaluate(() => document.cookie);
  const result = await page.evaluate(async ({ email, password }) => {
    const login = await fetch("/api/v1/public/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    const afterLogin = document.cookie;
    // The browser sends the HttpOnly cookie by itself.
    const me = await fetch("/api/v1/public/auth/me");
    const meBody = await me.json();
    const logout = await fetch("/api/v1/public/auth/logout", { method: "POST" });
    return { login: login.status, afterLogin, me: me.status, meEmail: meBody?.user?.email ?? null,
             logout: logout.status, afterLogout: document.cookie };
  }, { email, password });
  const stored = (await context.cookies()).map((c) => c.name);

  const readable = result.afterLogin.split(";").map((p) => p.trim().split("=")[0]).filter((n) => n);
  check(before === "", `cookies before the log-in: ${JSON.stringify(before)}`);
  check(result.login === 200, `log-in status ${result.login}`);
  check(readable.includes("is_authenticated"), "is_authenticated is not readable by the page");
  check(result.afterLogin.includes("is_authenticated=1"), `is_authenticated value: ${result.afterLogin}`);
  check(!readable.includes("access_token"), "access_token is readable by the page");
  check(!readable.includes("refresh_token"), "refresh_token is readable by the page");
  check(result.me === 200 && result.meEmail === email, `/me answered ${result.me} for ${result.meEmail}`);
  check(result.logout === 200, `log-out status ${result.logout}`);
  check(result.afterLogout === "", `cookies left after the log-out: ${result.afterLogout}`);

  console.log(JSON.stringify({ ok: failures.length === 0, readable, storedAfterLogout: stored, result, failures },
                             null, 2));
} finally {
  await browser.close();
}
process.exit(failures.length === 0 ? 0 : 1);
