// The JSON form of a language and the parsing of the language inputs of a request.

#include "delivery/middleware/language.h"
#include "delivery/web/api/languages.h"
#include "model/language.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using testsupport::ScopedTimeZone;

// 2024-05-06T12:03:27Z
const sys_seconds kNoon = sys_days{year{2024} / 5 / 6} + hours{12} + minutes{3} + seconds{27};

// UpdatedAt and DeletedAt stay unset, which makes this the case of absent dates; the JSON test
// adds them to its own copy.
model::Language Sample() {
  model::Language l;
  l.ID = 2;
  l.CreatedAt = kNoon;
  l.Name = "Polski";
  l.ISOCode = "pl";
  l.LangCode = "pl-PL";
  l.DateFormat = "DD.MM.YYYY HH:mm";
  l.DateFormatShort = "DD.MM.YYYY";
  l.RTL = false;
  l.IsDefault = false;
  l.Active = true;
  l.Flag = "pl";
  return l;
}

TEST(LanguageJSON, MembersInOrderWithAbsentDatesLeftOut) {
  // The zone is pinned because the expected dates end in Z, whatever the zone of the machine; it
  // holds until tz goes out of scope.
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(nlohmann::ordered_json(Sample()).dump(),
            R"({"id":2,"created_at":"2024-05-06T12:03:27Z","name":"Polski","iso_code":"pl","lang_code":"pl-PL",)"
            R"("date_format":"DD.MM.YYYY HH:mm","date_format_short":"DD.MM.YYYY","rtl":false,"is_default":false,)"
            R"("active":true,"flag":"pl"})");

  model::Language l = Sample();
  l.UpdatedAt = kNoon + seconds{1};
  l.DeletedAt = kNoon + seconds{2};
  const nlohmann::ordered_json j = l;  // the implicit conversion used by lists and envelopes
  std::string keys;
  // Each name is followed by a blank, the last one too, so the expected text ends in one.
  // Comparing the joined names checks the order as well as the presence of the members.
  for (const auto& [k, v] : j.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "id created_at updated_at deleted_at name iso_code lang_code date_format date_format_short rtl "
            "is_default active flag ");
  EXPECT_EQ(j["updated_at"], "2024-05-06T12:03:28Z");
  EXPECT_EQ(j["deleted_at"], "2024-05-06T12:03:29Z");

  // The fraction of a second is kept, in its shortest form.
  l.UpdatedAt = kNoon + milliseconds{250};
  // 250 ms is written as .25: the trailing zero goes, and whole seconds, as above, have no
  // fraction at all.
  EXPECT_EQ(nlohmann::ordered_json(l).at("updated_at"), "2024-05-06T12:03:27.25Z");
}

TEST(ParseAcceptLanguage, FirstEntryCodeInLowerCase) {
  struct Case {
    const char* header;
    const char* want;
  };
  // "de-DE ; q=1" shows the steps: the part before ';' is "de-DE ", trimming gives "de-DE", and
  // the part before '-' is "de". An underscore does not separate, so "en_US" stays whole in lower
  // case. An empty first entry gives an empty result; the search does not move on to the next
  // entry, as ",pl" shows.
  const Case cases[] = {
      {"pl-PL,pl;q=0.9,en;q=0.8", "pl"},
      {"EN", "en"},
      {"fr;q=0.5", "fr"},
      {"zh-Hant-TW", "zh"},
      {"de-DE ; q=1", "de"},
      {"  en-US  ,pl", "en"},
      {"\tPL\t", "pl"},
      {",pl", ""},
      {" ,pl", ""},
      {"", ""},
      {"   ", ""},
      {";q=1", ""},
      {"-DE", ""},
      {"en_US", "en_us"},
      {"*", "*"},
      {"de;q=1-x", "de"},  // the ';' cut comes before the '-' cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delivery::middleware::parseAcceptLanguage(c.header), c.want) << '"' << c.header << '"';
  }
}

TEST(ParseLangID, DecimalDigitsWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // 4294967295 is 2^32 - 1, the largest id. One more must give no value, since wrapping would turn
  // it into 0, which is itself a valid result here. Leading zeros are accepted; signs, blanks and
  // separators are not.
  const Case cases[] = {
      {"1", 1u},
      {"2", 2u},
      {"0", 0u},  // parses; the middleware skips 0 itself
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"abc", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delivery::middleware::ParseLangId(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseTranslationsLangID, SignedDecimalClampedThenUnsigned) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // There is no failure result: malformed or empty text gives 0, just as "0" does, so a caller
  // cannot tell them apart. Numbers are first clamped to the signed 64-bit range and then read as
  // unsigned: -1 becomes 2^64 - 1, and anything below -2^63 becomes 2^63, one more than the result
  // for numbers that are too large.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"2", 2},
      {"+2", 2},
      {"002", 2},
      {"-1", UINT64_MAX},
      {"-2", UINT64_MAX - 1},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", 9223372036854775807ull},
      {"99999999999999999999999", 9223372036854775807ull},
      {"-9223372036854775808", 9223372036854775808ull},
      {"-99999999999999999999999", 9223372036854775808ull},
      {"abc", 0},
      {"1a", 0},
      {" 1", 0},
      {"+", 0},
      {"-", 0},
      {"--1", 0},
      {"+-1", 0},
      {"1.5", 0},
      {"1_0", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delivery::web::api::ParseTranslationsLangId(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
