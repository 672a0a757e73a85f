#pragma once

// A sign-in session: one browser's sign-in, from the log-in (password or Google) until it is
// ended or its refresh tokens run out. Each refresh rotates the token within the session.

#include <chrono>
#include <cstdint>
#include <string>

namespace model {

struct AuthSession {
  std::uint64_t ID = 0;
  std::uint64_t CustomerID = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point LastUsedAt{};
  // The expiry of the session's newest refresh token.
  std::chrono::system_clock::time_point ExpiresAt{};
  std::string UserAgent;  // as sent, cut to kMaxUserAgent characters of printable ASCII
  std::string IP;         // the client address

  static constexpr std::size_t kMaxUserAgent = 255;

  bool operator==(const AuthSession&) const = default;
};

}  // namespace model
