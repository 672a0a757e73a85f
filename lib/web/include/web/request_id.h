#pragma once

// Request ids: the id a client sent is kept when it is 1 to 64 characters of [A-Za-z0-9._-]
// (so it can go into a header and a log line as it stands); otherwise the server makes one.

#include <string>
#include <string_view>

namespace web {

bool ValidRequestID(std::string_view id);

// 32 lower-case hex digits from a per-thread generator seeded by the operating system: unique in
// practice, cheap enough for every request, and not a secret.
std::string NewRequestID();

// `offered` when valid, else a new id.
std::string RequestIDFor(std::string_view offered);

}  // namespace web
