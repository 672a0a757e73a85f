#pragma once

// A User-Agent header in the form sessions and the audit trail store it.

#include <string>
#include <string_view>

namespace model {

// Printable ASCII only (anything else becomes '?'), cut to AuthSession::kMaxUserAgent characters,
// so that any header fits the column and reads safely in a list.
std::string StoredUserAgent(std::string_view raw);

}  // namespace model
