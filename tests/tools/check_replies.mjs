// Judges the replies of the real server that the integration tests read (written by the tests'
// HTTP client, one JSON line per exchange, into a directory) against the OpenAPI document, with an
// independent router and validator (openapi-backend over Ajv): each exchange whose method and path
// match a documented operation must have a documented status, the documented required headers
// with valid values, a documented media type, and a JSON body valid against its schema.
// Prints each kind of mismatch once, with how often it was seen and an example; exits 1 on any.
//
//   node tests/tools/check_replies.mjs build/debug/generated/api/openapi.json build/debug/tests/reply-log
import { readFileSync, readdirSync, existsSync } from "node:fs";

const [docFile, logDir] = process.argv.slice(2);
if (!docFile || !logDir) {
  console.error("usage: check_replies.mjs OPENAPI_JSON LOG_DIR");
  process.exit(2);
}

let OpenAPIBackend;
let addFormats;
try {
  ({ OpenAPIBackend } = await import("openapi-backend"));
  ({ default: addFormats } = await import("ajv-formats"));
} catch {
  // The judge is missing: under CI a failure, elsewhere a skip (ctest's SKIP_RETURN_CODE).
  console.error("openapi-backend and ajv-formats are not installed: run scripts/deps (npm ci in tests/)");
  process.exit(process.env.CI ? 1 : 77);
}

const doc = JSON.parse(readFileSync(docFile, "utf8"));
// Formats (email, date-time, ...) are judged too.
const api = new OpenAPIBackend({
  definition: doc,
  quick: false,
  validate: true,
  strict: false,
  customizeAjv: (ajv) => {
    addFormats(ajv);
    return ajv;
  },
});
await api.init();

const exchanges = [];
if (existsSync(logDir)) {
  for (const name of readdirSync(logDir).filter((n) => n.endsWith(".jsonl")).sort()) {
    for (const line of readFileSync(`${logDir}/${name}`, "utf8").split("\n")) {
      if (line) exchanges.push(JSON.parse(line));
    }
  }
}

const mismatches = new Map();
const seen = new Set();
let judged = 0;
const note = (where, what, target) => {
  const key = `${where}: ${what}`;
  const entry = mismatches.get(key) ?? { count: 0, target };
  entry.count += 1;
  mismatches.set(key, entry);
};

for (const x of exchanges) {
  const url = new URL(x.target, "http://server");
  const headers = {};
  for (const [name, value] of x.headers) {
    const key = name.toLowerCase();
    headers[key] = key in headers ? `${headers[key]}, ${value}` : value;
  }
  const match = (method) =>
    api.router.matchOperation({ method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: {} });
  const method = x.method.toLowerCase();
  // A method the path lacks answers 405, which the path's operations document; what a guard in
  // front of the router answers such a request is no operation's.
  let operation = match(method === "head" ? "get" : method);
  if (!operation && x.status === 405) {
    operation = ["get", "post", "put", "patch", "delete"].map(match).find((op) => op !== undefined);
  }
  if (!operation) continue;  // an undocumented path: the route table test keeps the two in step
  judged += 1;
  seen.add(operation.operationId);
  const where = `${x.method} ${operation.path} ${x.status}`;
  const responses = operation.responses ?? {};
  const response = responses[String(x.status)] ?? responses[`${String(x.status)[0]}XX`] ?? responses.default;
  if (!response) {
    note(where, "status not documented", x.target);
    continue;
  }
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    if (header.required && !(name.toLowerCase() in headers)) note(where, `required header ${name} missing`, x.target);
  }
  const headerCheck = api.validator.validateResponseHeaders(headers, operation, {
    statusCode: x.status,
    setMatchType: "superset",
  });
  for (const err of headerCheck.errors ?? []) {
    note(where, `header ${err.instancePath || ""} ${err.message}`.replace(/\s+/g, " "), x.target);
  }
  const content = response.content ?? {};
  const mediaType = (headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
  const bodyless = x.method === "HEAD" || x.status === 204 || x.status === 304;
  if (bodyless) continue;
  if (Object.keys(content).length === 0) {
    if (x.bodyLength > 0) note(where, `a body (${mediaType || "no media type"}) where none is documented`, x.target);
    continue;
  }
  const documented = Object.keys(content).find((type) => {
    const [want, sub] = type.toLowerCase().split("/");
    const [got, gotSub] = mediaType.split("/");
    return (want === "*" || want === got) && (sub === "*" || sub === gotSub);
  });
  if (!documented) {
    note(where, `media type "${mediaType}" not documented (${Object.keys(content).join(", ")})`, x.target);
    continue;
  }
  if (!documented.includes("json") || content[documented].schema === undefined) continue;
  let body;
  try {
    body = JSON.parse(x.body ?? "");
  } catch {
    note(where, "a JSON media type with a body that is no JSON", x.target);
    continue;
  }
  const result = api.validator.validateResponse(body, operation, x.status);
  for (const err of result.errors ?? []) {
    const params = err.params && Object.keys(err.params).length ? ` ${JSON.stringify(err.params)}` : "";
    note(where, `body${err.instancePath || ""} ${err.message}${params}`, x.target);
  }
}

const operations = Object.values(doc.paths).flatMap((item) =>
  Object.entries(item)
    .filter(([key]) => ["get", "put", "post", "delete", "patch", "head", "options"].includes(key))
    .map(([, op]) => op.operationId),
);
const unseen = operations.filter((id) => !seen.has(id));
console.log(
  `judged ${judged} of ${exchanges.length} recorded replies, ${seen.size} of ${operations.length} operations` +
    (unseen.length ? ` (no reply seen for ${unseen.join(", ")})` : ""),
);
for (const [key, { count, target }] of [...mismatches].sort()) {
  console.log(`mismatch: ${key} (${count}x, e.g. ${target})`);
}
if (mismatches.size > 0) process.exit(1);
console.log("every judged reply matches the document");
