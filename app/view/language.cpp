/*
 * Carries a language from its database row to JSON. FromModel copies the row into the view record,
 * and Build writes that record for both the ordered and the unordered JSON type, so their members
 * cannot drift apart. Timestamps go through FormatTime, whose output depends on the process's
 * local time zone.
 */
#include "view/language.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace view {

// Designated initialisers must follow the declaration order of Language's fields, and a field left
// out here would silently take its default.
Language FromModel(const model::Language& row) {
  return Language{
      .ID = row.ID,
      .CreatedAt = row.CreatedAt,
      .UpdatedAt = row.UpdatedAt,
      .DeletedAt = row.DeletedAt,
      .Name = row.Name,
      .ISOCode = row.ISOCode,
      .LangCode = row.LangCode,
      .DateFormat = row.DateFormat,
      .DateFormatShort = row.DateFormatShort,
      .RTL = row.RTL,
      .IsDefault = row.IsDefault,
      .Active = row.Active,
      .Flag = row.Flag,
  };
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  // floor, not a cast: times before 1970 keep a non-negative fraction.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());

  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) {
    gmtime_r(&tt, &local);
    local.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50 ms is 50000000 ns, written "050000000" and
    // trimmed to "05", giving ".05". As nanos is not zero, at least one digit survives the
    // trimming.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    const char sign = local.tm_gmtoff < 0 ? '-' : '+';
    // The sign is split off first, so it appears once: -12600 s gives 210 minutes and "-03:30".
    // Seconds left over in the offset are dropped.
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

namespace {

template <class Json>
Json Build(const Language& lang) {
  Json j = Json::object();
  j["id"] = lang.ID;
  j["created_at"] = FormatTime(lang.CreatedAt);
  // An unset time leaves its key out altogether instead of writing null.
  if (lang.UpdatedAt) j["updated_at"] = FormatTime(*lang.UpdatedAt);
  if (lang.DeletedAt) j["deleted_at"] = FormatTime(*lang.DeletedAt);
  j["name"] = lang.Name;
  j["iso_code"] = lang.ISOCode;
  j["lang_code"] = lang.LangCode;
  j["date_format"] = lang.DateFormat;
  j["date_format_short"] = lang.DateFormatShort;
  j["rtl"] = lang.RTL;
  j["is_default"] = lang.IsDefault;
  j["active"] = lang.Active;
  j["flag"] = lang.Flag;
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Language& lang) { return Build<nlohmann::ordered_json>(lang); }

void to_json(nlohmann::ordered_json& j, const Language& lang) { j = ToJSON(lang); }

// Unordered JSON sorts its members; only the ordered form keeps the stated order.
void to_json(nlohmann::json& j, const Language& lang) { j = Build<nlohmann::json>(lang); }

}  // namespace view
