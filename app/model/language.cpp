/*
 * Builds the JSON form of a language once, as a template, and offers it for both the ordered and
 * the plain JSON type.
 */
#include "model/language.h"

#include "utils/timefmt/rfc3339.h"

namespace model {

namespace {

// The ordered type emits members in the order of assignment, so moving a line here changes the
// reply. Names and times are written as stored, even for a deleted or inactive language.
template <class Json>
Json Build(const Language& lang) {
  Json j = Json::object();
  j["id"] = lang.ID;
  j["created_at"] = utils::timefmt::FormatRFC3339Nano(lang.CreatedAt);
  if (lang.UpdatedAt) j["updated_at"] = utils::timefmt::FormatRFC3339Nano(*lang.UpdatedAt);
  if (lang.DeletedAt) j["deleted_at"] = utils::timefmt::FormatRFC3339Nano(*lang.DeletedAt);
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

void to_json(nlohmann::ordered_json& j, const Language& lang) { j = Build<nlohmann::ordered_json>(lang); }

// Unordered JSON sorts its members; only the ordered form keeps the stated order.
void to_json(nlohmann::json& j, const Language& lang) { j = Build<nlohmann::json>(lang); }

}  // namespace model
