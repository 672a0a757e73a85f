#pragma once

#include <string_view>

#include "errors/error.h"

namespace sql::detail {

// The driver's or server's error as "Error 1146 (42S02): Table 'x.y' doesn't exist". Texts in
// which the server echoes a bound value (duplicate entries, rejected values) show '?' in its
// place. Duplicate keys wrap ErrDuplicateKey, lost connections ErrBadConn.
errors::Error DriverError(unsigned code, std::string_view sqlState, std::string_view message);

// The error means the connection can no longer be used.
bool IsConnectionLoss(unsigned code);

}  // namespace sql::detail
