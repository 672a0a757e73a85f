#pragma once

// A language as stored in kelvra_language and as shown to clients.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace model {

using TimePoint = std::chrono::system_clock::time_point;

// One row of kelvra_language. A deleted language has DeletedAt set.
struct Language {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
  std::optional<TimePoint> UpdatedAt;
  std::optional<TimePoint> DeletedAt;
  std::string Name;
  std::string ISOCode;
  std::string LangCode;
  std::string DateFormat;
  std::string DateFormatShort;
  bool RTL = false;
  bool IsDefault = false;
  bool Active = true;
  std::string Flag;

  bool operator==(const Language&) const = default;
};

// The JSON form, through nlohmann's conversion hooks so that languages and lists of them convert
// implicitly: members in the order of the struct; updated_at and deleted_at are left out when
// absent. Times are RFC 3339 in the local zone with the shortest non-zero fraction
// (utils::timefmt::FormatRFC3339Nano).
void to_json(nlohmann::ordered_json& j, const Language& lang);
void to_json(nlohmann::json& j, const Language& lang);

}  // namespace model
