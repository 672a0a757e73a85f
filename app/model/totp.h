#pragma once

// A customer's two-factor sign-in as stored: the sealed secret, whether it is enabled, the step of
// the last code accepted.

#include "model/customer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace model {

struct TotpRecord {
  std::uint64_t CustomerID = 0;
  std::string SealedSecret;
  std::optional<TimePoint> EnabledAt;
  std::optional<std::uint64_t> LastStep;
};

}  // namespace model
