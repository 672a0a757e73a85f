// Opens the Swagger page of a running server in headless Chromium and checks that it renders
// every operation of the server's OpenAPI document. The page loads Swagger UI from a public CDN,
// which cannot be reached from a test machine: those requests are answered with the files of the
// pinned npm package swagger-ui-dist. Every other request off the server is refused.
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

const cdnFiles = [];
const refused = [];
const fromServer = [];
const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
try {
  const page = await browser.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));
  await page.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin) {
      fromServer.push(url.pathname);
      return route.continue();
    }
    const m = url.pathname.match(/\/swagger-ui-dist@([^/]+)\/(.+)$/);
    if (m) {
      cdnFiles.push(`${m[1]}/${m[2]}`);
      check(m[1] === distVersion, `CDN request for swagger-ui-dist ${m[1]}, test files are ${distVersion}`);
      const file = path.join(distDir, path.basename(m[2]));
      const type = file.endsWith(".css") ? "text/css" : "application/javascript";
      return route.fulfill({ status: 200, contentType: type, headers: { "Access-Control-Allow-Origin": "*" },
                             body: await readFile(file) });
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
    check(cdnFiles.some((c) => c.endsWith(`/${f}`)), `not loaded from the CDN: ${f}`);
  }
  check(!fromServer.some((p) => p.startsWith("/swagger/assets") || p.startsWith("/assets")),
        `page loaded local assets: ${fromServer.join(", ")}`);
  check(fromServer.includes("/openapi.json"), "the page did not fetch /openapi.json from the server");

  console.log(JSON.stringify({ ok: failures.length === 0, operations: rendered.length, cdnFiles, fromServer,
                               refused, failures }, null, 2));
} finally {
  await browser.close();
}
process.exit(failures.length === 0 ? 0 : 1);
