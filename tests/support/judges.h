#pragma once

// The independent tools that judge our output (node and the npm tools of tests/, Chromium, Debian's
// python3 and its modules, promtool). Outside CI a test whose judge is missing is skipped; under
// CI (CI set and not "false" or "0", as .ci/run sets it) it fails, so a run without its judges
// cannot pass. Either way the message names the package that scripts/deps installs.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace testsupport {

enum class Judge {
  kHtmlValidate,    // npm html-validate, run by node
  kSwaggerParser,   // npm @apidevtools/swagger-parser, the OpenAPI validator
  kPlaywright,      // npm playwright-core, which drives the browser
  kSwaggerUI,       // npm swagger-ui-dist, the page the browser renders
  kChromium,        // the browser
  kPython3,         // Debian's /usr/bin/python3 (its csv and email modules)
  kPythonAiosmtpd,  // a real SMTP server
  kPromtool,        // Prometheus' checker of the metrics page
  kOathtool,        // the OATH toolkit's one-time code generator
  kZbarimg,         // zbar's reader of bar codes and QR codes in images
};

struct MissingJudgeProblem {
  std::string text;    // what is missing and the package that brings it
  bool always = false;  // a failure even outside CI: node is there but `npm ci` was not run in tests/
};

// Why one of `judges` cannot run; nullopt when all can.
std::optional<MissingJudgeProblem> MissingJudge(std::initializer_list<Judge> judges);

// Whether this run is CI's, where a missing judge is a failure.
bool UnderCI();

}  // namespace testsupport

// Skips the test (fails it under CI) unless every judge named can run.
#define KELVRA_REQUIRE_JUDGES(...)                                                                    \
  do {                                                                                                \
    if (const auto kelvraMissingJudge = ::testsupport::MissingJudge({__VA_ARGS__})) {                 \
      if (kelvraMissingJudge->always || ::testsupport::UnderCI()) FAIL() << kelvraMissingJudge->text; \
      GTEST_SKIP() << kelvraMissingJudge->text;                                                       \
    }                                                                                                 \
  } while (false)
