#pragma once

// The probes of an orchestrator or load balancer. GET /livez answers 200 {"status":"ok"} while the
// process serves and consults nothing. GET /readyz answers 200 {"status":"ok"} when a SELECT 1 on
// the pool answers within 2 s and the translations are loaded, else 503
// {"status":"unavailable","failed":[...]} naming "database" and/or "translations". Both are
// answered without a language (the server's chain skips the language look-up for them).

#include <chrono>
#include <string_view>

namespace web {
class Router;
}

namespace delivery::web::general {

inline constexpr std::string_view kLivenessPath = "/livez";
inline constexpr std::string_view kReadinessPath = "/readyz";

// Whether the path (without query) is one of the two probes.
bool IsProbePath(std::string_view path);

// How long /readyz waits for SELECT 1.
inline constexpr std::chrono::seconds kDatabaseCheckLimit{2};

void InitProbes(::web::Router& app);

}  // namespace delivery::web::general
