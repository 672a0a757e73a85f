#pragma once

// A customer's read-only access token for scripts and spreadsheets. Only its SHA-256 digest is
// stored; the token itself is shown once, when it is made.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace model {

struct AccessToken {
  std::uint64_t ID = 0;
  std::uint64_t CustomerID = 0;
  std::string Name;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point ExpiresAt{};
  std::optional<std::chrono::system_clock::time_point> LastUsedAt;

  static constexpr std::size_t kMaxName = 100;

  bool operator==(const AccessToken&) const = default;
};

}  // namespace model
