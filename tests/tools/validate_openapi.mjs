// Validates an OpenAPI document with an independent validator (schema and semantic checks,
// every $ref resolved). Prints one line per problem and exits 1 when the document is invalid.
//
//   node tests/tools/validate_openapi.mjs build/debug/generated/api/openapi.json
import SwaggerParser from "@apidevtools/swagger-parser";

const file = process.argv[2];
if (!file) {
  console.error("usage: validate_openapi.mjs FILE");
  process.exit(2);
}
try {
  const api = await SwaggerParser.validate(file);
  const operations = Object.values(api.paths).flatMap((item) => Object.keys(item));
  console.log(`valid: OpenAPI ${api.openapi}, ${Object.keys(api.paths).length} paths, ${operations.length} operations`);
} catch (err) {
  console.error(`invalid: ${err.message}`);
  for (const detail of err.details ?? []) console.error(`  ${detail.instancePath ?? ""} ${detail.message ?? ""}`);
  process.exit(1);
}
