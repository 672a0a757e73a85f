// Opens the Swagger page of a running server in headless Chromium and checks that it renders
// every operation of the server's OpenAPI document with nothing but the server itself: every
// request off the server is refused, Swagger UI's files come from the server and are those of the
// pinned npm package swagger-ui-dist, the page breaks its own Content-Security-Policy nowhere, and
// "Try it out" on GET /health reaches the server that served the page.
//
//   node tests/tools/swagger_page_check.mjs BASE_URL CHROMIUM_PATH
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage. With SWAGGER_SCREENSHOT set
// to a file name, also saves a picture of the rendered page there.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { chromium } from "playwright-core";

const [base, executablePath] = process.argv.slice(2);
if (!base || !executablePath) {
  console.error("usage: swagger_page_check.mjs BASE_URL CHROMIUM_PATH");
  process.exit(2);
}
const require = createRequire(import.meta.url);
const distDir = path.dirname(require.resolve("swagger-ui-dist/package.json"));
const distVersion = JSON.parse(await readFile(path.join(distDir, "package.json"), "utf8")).version;
const origin = new URL(base).origin;

const failures = [];
const check = (ok, message) => { if (!ok) failures.push(message); };

const doc = await (await fetch(`${origin}/openapi.json`)).json();
const expected = [];
for (const [p, item] of Object.entries(doc.paths)) {
  for (const method of Object.keys(item)) expected.push(`${method.toUpperCase()} ${p}`);
}

const refused = [];
const fromServer = [];
const violations = [];
const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
try {
  const page = await browser.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));
  page.on("console", (msg) => { if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text()); });
  await page.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin) {
      fromServer.push(url.pathname);
      return route.continue();
    }
    refused.push(url.href);
    return route.abort();
  });

  const specReply = page.waitForResponse((r) => r.url() === `${origin}/openapi.json`, { timeout: 60000 });
  const reply = await page.goto(`${origin}/swagger/index.html`, { waitUntil: "load", timeout: 60000 });
  check(reply.status() === 200, `page status ${reply.status()}`);
  const document = await specReply;
  check(document.status() === 200, `openapi.json status ${document.status()}`);

  await page.waitForFunction((n) => document.querySelectorAll(".opblock").length >= n, expected.length,
                             { timeout: 60000 });
  const rendered = await page.$$eval(".opblock", (blocks) => blocks.map((b) => {
    const method = b.querySelector(".opblock-summary-method")?.textContent.trim();
    const p = b.querySelector(".opblock-summary-path")?.getAttribute("data-path");
    return `${method} ${p}`;
  }));
  const title = await page.title();
  const hasUi = await page.evaluate(() => typeof window.ui === "object" && window.ui !== null);
  const infoTitle = await page.$eval(".info .title", (e) => e.textContent).catch(() => "");
  if (process.env.SWAGGER_SCREENSHOT) await page.screenshot({ path: process.env.SWAGGER_SCREENSHOT, fullPage: true });

  check(title === "API Documentation", `title ${JSON.stringify(title)}`);
  check(hasUi, "window.ui is not set");
  check(infoTitle.includes(doc.info.title), `rendered title ${JSON.stringify(infoTitle)}`);
  for (const op of expected) check(rendered.includes(op), `not rendered: ${op}`);
  check(rendered.length === expected.length, `rendered ${rendered.length} operations, document has ${expected.length}`);
  for (const f of ["swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"]) {
    check(fromServer.includes(`/swagger/ui/${f}`), `not loaded from the server: ${f}`);
    const served = Buffer.from(await (await fetch(`${origin}/swagger/ui/${f}`)).arrayBuffer());
    check(served.equals(await readFile(path.join(distDir, f))), `${f} is not the file of swagger-ui-dist ${distVersion}`);
  }
  check(refused.length === 0, `requests off the server: ${refused.join(", ")}`);
  check(violations.length === 0, `Content-Security-Policy violations: ${violations.join(" | ")}`);
  check((doc.servers ?? []).every((s) => s.url.startsWith("/")), `servers ${JSON.stringify(doc.servers)}`);

  // "Try it out" on GET /health: the request goes to the server that served the page.
  const health = page.locator(".opblock-get", { has: page.locator('[data-path="/health"]') }).first();
  await health.locator(".opblock-summary").click();
  await health.locator(".try-out__btn").click();
  const tried = page.waitForResponse((r) => r.url() === `${origin}/health`, { timeout: 60000 });
  await health.locator(".execute").click();
  check((await tried).status() === 200, "Try it out on /health did not reach the server");
  await health.locator(".live-responses-table .response-col_status", { hasText: "200" }).first().waitFor({ timeout: 60000 });
  check(fromServer.includes("/openapi.json"), "the page did not fetch /openapi.json from the server");

  console.log(JSON.stringify({ ok: failures.length === 0, operations: rendered.length, fromServer, refused,
                               violations, failures }, null, 2));
} finally {
  await browser.close();
}
process.exit(failures.length === 0 ? 0 : 1);
