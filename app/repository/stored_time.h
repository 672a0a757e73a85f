#pragma once

// Times as the server's DATETIME(3) columns hold them: cut to the millisecond before they are
// written, so that a record read back equals the one stored.

#include "model/customer.h"

#include <chrono>
#include <optional>

namespace repository {

inline model::TimePoint ToMillis(model::TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

inline std::optional<model::TimePoint> ToMillis(const std::optional<model::TimePoint>& t) {
  if (!t) return std::nullopt;
  return ToMillis(*t);
}

}  // namespace repository
