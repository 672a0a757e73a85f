#pragma once

// Message identifiers (RFC 5322 section 3.6.4).

#include <errors/error.h>

#include <string>
#include <string_view>

namespace mime {

// "<32 random hex digits@domain>" with the domain of `fromAddress` (the text after its last "@");
// "localhost" when that is missing or not a plain domain. An error only when the system's random
// source fails.
errors::Result<std::string> NewMessageID(std::string_view fromAddress);

}  // namespace mime
