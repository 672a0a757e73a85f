// Walks through the back office of a running server in headless Chromium, as its users would:
// the administrator grants a repository to a customer and deactivates and reactivates it, the
// customer reads the reports, pages the issues, switches to Polish and downloads the CSV, reads a
// report of any period (kept in the address over a reload, back and forward) and its XLSX, and a
// mailed verification link completes a registration and a mailed reset link sets a new password;
// a lost access token is replaced through the refresh cookie. The page's figures are compared with
// the API's own answers, fetched with the same cookies. A screenshot is written to SHOT_DIR at every
// step.
//
//   node tests/tools/back_office_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS
// JSON_ARGS: {"admin":{"email","password"},"customer":{"email","password"},"grant":"owner/name",
//             "pagedRepo":"owner/name","pagedYear":2022,"verifyURL":"/en/verify-email?token=...",
//             "verifyEmail":"...","resetURL":"/pl/reset-password?token=...","resetEmail":"...",
//             "newPassword":"..."}
// Prints a JSON summary; exits 1 when a check fails, 2 on bad usage.
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import path from "node:path";

const [base, executablePath, shotDir, argsText] = process.argv.slice(2);
if (!base || !executablePath || !shotDir || !argsText) {
  console.error("usage: back_office_check.mjs BASE_URL CHROMIUM_PATH SHOT_DIR JSON_ARGS");
  process.exit(2);
}
const args = JSON.parse(argsText);
const failures = [];
const steps = [];
const check = (ok, message) => { if (!ok) failures.push(message); return ok; };
const timeout = 30000;

// RFC 4180 records: quoted fields with doubled quotes, CRLF between records.
function parseCSV(text) {
  const records = [];
  let field = "", record = [], quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") { record.push(field); field = ""; }
    else if (ch === "\r" && text[i + 1] === "\n") { record.push(field); records.push(record); record = []; field = ""; i++; }
    else field += ch;
  }
  if (field !== "" || record.length) { record.push(field); records.push(record); }
  return records;
}

const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu"] });
let page;
const shot = async (name) => {
  steps.push(name);
  await page.screenshot({ path: path.join(shotDir, `${String(steps.length).padStart(2, "0")}-${name}.png`), fullPage: true });
};
const api = (p) => page.evaluate(async (p) => (await fetch(p)).json(), p);

async function signIn(who) {
  await page.goto(`${base}/login`, { waitUntil: "load", timeout });
  await page.fill("input[name=email]", who.email);
  await page.fill("input[name=password]", who.password);
  await page.click("[data-test=sign-in]");
  await page.waitForSelector(`[data-test=signed-in-as]:has-text("${who.email}")`, { timeout });
}
async function signOut() {
  await page.click("[data-test=sign-out]");
  await page.waitForURL(/\/login$/, { timeout });
}

try {
  const context = await browser.newContext({ acceptDownloads: true, locale: "en-GB" });
  page = await context.newPage();
  page.on("pageerror", (err) => failures.push(`page error: ${err.message}`));

  // The administrator finds the customer and grants a repository.
  await signIn(args.admin);
  await page.waitForURL(/\/admin\/users$/, { timeout });
  await shot("admin-customers");
  await page.fill("[data-test=customer-search]", args.customer.email);
  await page.press("[data-test=customer-search]", "Enter");
  // The first list shows every customer; the search's reply leaves the customer alone.
  await page.waitForFunction((email) => {
    const rows = document.querySelectorAll("[data-test=customers] tbody tr");
    return rows.length === 1 && rows[0].dataset.customer === email;
  }, args.customer.email, { timeout });
  await page.locator(`tr[data-customer="${args.customer.email}"] a`).click();
  await page.waitForURL(/\/admin\/users\/\d+$/, { timeout });
  await page.fill("[data-test=repo-search]", args.grant);
  await page.press("[data-test=repo-search]", "Enter");
  await page.locator(`tr[data-repo="${args.grant}"] [data-test=grant]`).click();
  await page.locator(`[data-test=grants] tr[data-grant="${args.grant}"]`).waitFor({ timeout });
  await page.locator(`tr[data-repo="${args.grant}"] [data-test=granted]`).waitFor({ timeout });
  await shot("admin-granted");
  // Deactivate (after its confirmation) and activate again: the state shown is the server's answer.
  await page.click("[data-test=toggle-active]");
  await page.click("[data-test=confirm-yes]");
  await page.locator("[data-test=active-state]", { hasText: /^Inactive$/ }).waitFor({ timeout });
  await shot("admin-deactivated");
  await page.click("[data-test=toggle-active]");
  await page.locator("[data-test=active-state]", { hasText: /^Active$/ }).waitFor({ timeout });
  await signOut();

  // The customer sees the granted repository by name and its four quarters as the API reports them.
  await signIn(args.customer);
  await page.waitForURL(/\/reports$/, { timeout });
  // Without its access token (as when it expires) the page trades the refresh cookie for new ones.
  await context.clearCookies({ name: "access_token" });
  await page.reload({ waitUntil: "load", timeout });
  await page.waitForSelector(`[data-test=signed-in-as]:has-text("${args.customer.email}")`, { timeout });
  check((await context.cookies()).some((c) => c.name === "access_token"), "no new access token after the refresh");
  const repos = await api("/api/v1/restricted/repo/get-repositories");
  const granted = repos.find((r) => `${r.owner}/${r.name}` === args.grant);
  check(granted !== undefined, `the API does not list ${args.grant}`);
  const options = await page.locator("[data-test=repo] option").allTextContents();
  check(options.includes(args.grant), `repositories offered: ${JSON.stringify(options)}`);
  await page.selectOption("[data-test=repo]", { label: args.grant });
  await page.locator(`[data-test=chart][data-repo="${granted.id}"] svg`).waitFor({ timeout });
  const year = Number(await page.getAttribute("[data-test=chart]", "data-year"));
  check(String(year) === await page.inputValue("[data-test=year]"), "the chart is not of the year chosen");
  const quarters = await api(`/api/v1/restricted/repo/get-quarters?repoID=${granted.id}&year=${year}`);
  const bars = await page.locator("[data-test=chart] g[data-quarter]").evaluateAll((gs) =>
    gs.map((g) => ({ quarter: g.dataset.quarter, hours: Number(g.dataset.hours), height: Number(g.querySelector("rect").getAttribute("height")) })));
  check(JSON.stringify(bars.map((b) => [b.quarter, b.hours])) === JSON.stringify(quarters.map((q) => [q.quarter, q.time])),
    `bars ${JSON.stringify(bars)} but the API says ${JSON.stringify(quarters)}`);
  const tallest = bars.reduce((a, b) => (b.hours > a.hours ? b : a));
  check(bars.every((b) => (b.hours === 0) === (b.height === 0) && b.height <= tallest.height), `bar heights ${JSON.stringify(bars)}`);
  await shot("customer-chart");

  // The issue table, page by page, against get-issues.
  const pagedID = repos.find((r) => `${r.owner}/${r.name}` === args.pagedRepo).id;
  // Waits until the table shows this page of the paged repository's year, first quarter.
  const tableShows = (pageNumber) => page.locator(`[data-test=issues][data-repo="${pagedID}"][data-year="${args.pagedYear}"]` +
    `[data-quarter="1"][data-page="${pageNumber}"][data-size="5"] tbody tr`).first().waitFor({ timeout });
  await page.selectOption("[data-test=repo]", { label: args.pagedRepo });
  await page.locator(`[data-test=chart][data-repo="${pagedID}"]`).waitFor({ timeout });
  await page.selectOption("[data-test=year]", String(args.pagedYear));
  await page.locator(`[data-test=chart][data-repo="${pagedID}"][data-year="${args.pagedYear}"]`).waitFor({ timeout });
  await page.selectOption("[data-test=page-size]", "5");
  // Each row with its person (the tracker user whose hours it sums).
  const tableRows = () => page.locator("[data-test=issues] tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [Number(tr.dataset.issue), Number(tr.dataset.hours), Number(tr.dataset.user), tr.children[1].textContent]));
  const apiRows = async (n) => ((await api(`/api/v1/restricted/repo/get-issues?repoID=${pagedID}&year=${args.pagedYear}` +
    `&quarter=1&page_number=${n}&elements_per_page=5`)).items ?? []).map((r) => [r.IssueID, r.TotalHoursSpent, r.UserID, r.UserName ?? `#${r.UserID}`]);
  const first = await apiRows(1);
  await tableShows(1);
  const total = (await api(`/api/v1/restricted/repo/get-issues?repoID=${pagedID}&year=${args.pagedYear}&quarter=1` +
    "&page_number=1&elements_per_page=0")).items_count;
  const pageInfo = await page.textContent("[data-test=page-info]");
  check(pageInfo === `Page 1 of ${Math.ceil(total / 5)}`, `page info ${pageInfo} for ${total} rows`);
  check(JSON.stringify(await tableRows()) === JSON.stringify(first), "page 1 of the table is not get-issues's page 1");
  await page.click("[data-test=next]");
  await tableShows(2);
  const second = await apiRows(2);
  check(second.length > 0, "the quarter has a single page only");
  check(JSON.stringify(await tableRows()) === JSON.stringify(second), "page 2 of the table is not get-issues's page 2");
  await shot("customer-issues-page-2");

  // Polish: the page's texts come from the fe component.
  await page.selectOption("#lang", { label: "Polski" });
  await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Raporty", null, { timeout });
  check(await page.locator("[data-test=csv]").textContent() === "Pobierz CSV", "the CSV button is not in Polish");
  await shot("customer-polish");

  // The CSV of the quarter shown (the choice survived the new language) has the rows of every
  // page of get-issues.
  await tableShows(2);
  const quarter = 1;
  const [download] = await Promise.all([page.waitForEvent("download", { timeout }), page.click("[data-test=csv]")]);
  check(download.suggestedFilename().endsWith(`_${await page.inputValue("[data-test=year]")}_Q${quarter}.csv`),
    `file name ${download.suggestedFilename()}`);
  const csv = parseCSV(await readFile(await download.path(), "utf8"));
  const all = [];
  for (let n = 1; ; n++) {
    const reply = await api(`/api/v1/restricted/repo/get-issues?repoID=${pagedID}&year=${args.pagedYear}&quarter=${quarter}&page_number=${n}&elements_per_page=100`);
    if (!reply.items) break;
    all.push(...reply.items);
  }
  check(JSON.stringify(csv[0]) === JSON.stringify(["IssueID", "IssueName", "CreatedDate", "TotalHoursSpent", "UserID", "UserName"]), `header ${csv[0]}`);
  // Numbers compared as numbers: the JSON text "2.0" reaches the page as 2.
  const csvRows = csv.slice(1).map(([id, name, created, hours, user, userName]) => [Number(id), name, created, Number(hours), Number(user), userName]);
  check(csvRows.length > 0 && JSON.stringify(csvRows) === JSON.stringify(all.map((r) => [r.IssueID, r.IssueName, r.CreatedDate, r.TotalHoursSpent, r.UserID, r.UserName ?? ""])),
    `CSV rows ${JSON.stringify(csvRows)} do not match the JSON rows ${JSON.stringify(all)}`);
  check(csv.slice(1).every((r) => /^\d+(\.\d+)?$/.test(r[3])), "hours in the CSV are not plain numbers with a dot");

  // The report of any period, as a customer uses it: the paged repository's year in Warsaw time
  // by month, read against the API; the same report after a reload; back to the zone before;
  // by person; and its XLSX.
  await page.click("[data-test=nav-report]");
  const reportShows = (sel) => page.locator(`[data-test=report-table]${sel} table`).waitFor({ timeout });
  await reportShows("");
  await page.selectOption("[data-test=report-repo]", { label: args.pagedRepo });
  await reportShows(`[data-repo="${pagedID}"]`);
  const setField = async (name, value) => {
    await page.fill(`[data-test=report-${name}]`, value);
    await page.locator(`[data-test=report-${name}]`).dispatchEvent("change");
  };
  const from = `${args.pagedYear}-01-01`, to = `${args.pagedYear}-12-31`;
  await setField("from", from);
  await reportShows(`[data-from="${from}"]`);
  await setField("to", to);
  await reportShows(`[data-from="${from}"][data-to="${to}"]`);
  const zoneBefore = await page.locator("[data-test=report-table]").getAttribute("data-tz");
  // Typed and confirmed with Enter, a person's gesture (the browser skips, on back, the entries
  // that scripts alone added).
  await page.fill("[data-test=report-tz]", "Europe/Warsaw");
  await page.press("[data-test=report-tz]", "Enter");
  const shown = `[data-repo="${pagedID}"][data-from="${from}"][data-to="${to}"][data-by="month"][data-tz="Europe/Warsaw"]`;
  await reportShows(shown);
  const reportRows = () => page.locator("[data-test=report-table] tbody tr").evaluateAll((trs) =>
    trs.map((tr) => [tr.dataset.key, Number(tr.dataset.seconds)]));
  const reportTotal = async () => Number(await page.locator("[data-test=report-total]").getAttribute("data-seconds"));
  const reportAPI = (by) => api(`/api/v1/restricted/repo/report?repoID=${pagedID}&from=${from}&to=${to}&by=${by}&tz=Europe/Warsaw`);
  const byMonth = await reportAPI("month");
  const monthRows = byMonth.rows.map((r) => [r.key, r.seconds]);
  check(monthRows.length === 12 && byMonth.total_seconds > 0, `the API's year has ${monthRows.length} months, ${byMonth.total_seconds} s`);
  check(JSON.stringify(await reportRows()) === JSON.stringify(monthRows), `report rows ${JSON.stringify(await reportRows())} but the API says ${JSON.stringify(monthRows)}`);
  check(await reportTotal() === byMonth.total_seconds, `report total ${await reportTotal()} but the API says ${byMonth.total_seconds}`);
  check((await page.locator("[data-test=report-chart] g").count()) === 12, "the chart has not one bar per month");
  await shot("customer-report-month");
  await page.reload({ waitUntil: "load", timeout });
  await reportShows(shown);
  check(JSON.stringify(await reportRows()) === JSON.stringify(monthRows), "the reloaded report differs");
  check(await page.inputValue("[data-test=report-tz]") === "Europe/Warsaw", "the reloaded report lost its time zone");
  await page.goBack({ waitUntil: "load", timeout });
  await reportShows(`[data-tz="${zoneBefore}"]`);
  await page.goForward({ waitUntil: "load", timeout });
  await reportShows(shown);
  await page.selectOption("[data-test=report-by]", "worker");
  await reportShows(shown.replace('data-by="month"', 'data-by="worker"'));
  const byWorker = await reportAPI("worker");
  check(JSON.stringify(await reportRows()) === JSON.stringify(byWorker.rows.map((r) => [r.key, r.seconds])), "the report by person is not the API's");
  check(await reportTotal() === byMonth.total_seconds, "the total by person is not the total by month");
  await shot("customer-report-person");
  const [sheet] = await Promise.all([page.waitForEvent("download", { timeout }), page.click("[data-test=report-xlsx]")]);
  check(sheet.suggestedFilename().endsWith(`_${from}_${to}.xlsx`), `file name ${sheet.suggestedFilename()}`);
  const sheetBytes = await readFile(await sheet.path());
  check(sheetBytes.length > 1000 && sheetBytes.subarray(0, 2).toString() === "PK", "the XLSX is not a zip file");
  await signOut();
  await shot("signed-out");

  // The verification link of a registration mail completes it in the page and signs in.
  await page.goto(`${base}${args.verifyURL}`, { waitUntil: "load", timeout });
  await page.locator("[data-test=verified]").waitFor({ timeout });
  await page.waitForSelector(`[data-test=signed-in-as]:has-text("${args.verifyEmail}")`, { timeout });
  await shot("verified");
  await signOut();

  // The reset link of a mail, in Polish, sets the new password; the customer signs in with it.
  await page.goto(`${base}${args.resetURL}`, { waitUntil: "load", timeout });
  await page.waitForFunction(() => document.documentElement.lang === "pl" && document.querySelector("h1")?.textContent === "Ustaw nowe hasło",
    null, { timeout });
  await page.fill("input[name=password]", args.newPassword);
  await page.click("[data-test=save-password]");
  await page.locator("[data-test=reset-done]").waitFor({ timeout });
  await shot("password-reset");
  await signIn({ email: args.resetEmail, password: args.newPassword });
} catch (err) {
  failures.push(`step after ${steps.at(-1) ?? "start"}: ${err.message}`);
  try { await shot("failure"); } catch { /* no page */ }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ ok: failures.length === 0, steps, failures }, null, 2));
process.exit(failures.length === 0 ? 0 : 1);
