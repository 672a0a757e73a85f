// Message dates in the local zone of the process, with its offset, and message identifiers.

#include <mime/date.h>
#include <mime/message_id.h>

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// 2026-12-21T03:11:42Z, a Monday, and 2024-07-06T12:03:27Z, a Saturday in summer time.
constexpr std::time_t kWinter = 1797822702;
// In July Warsaw is two hours ahead of UTC, in December one, so the two moments show that the
// offset follows the date and not only the zone.
constexpr std::time_t kSummer = 1720267407;

// St. John's is 3:30 behind, which takes 03:11:42 back to 23:41:42 on Sunday. In a POSIX zone text
// the sign counts westward, so "<+0530>-5:30" lies east of UTC. An offset of 0:19:32 moves the
// clock by its seconds too, to 03:31:14, but is written as +0019.
TEST(MessageDate, ShowsLocalTimeAndOffset) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* want;
  };
  for (const auto& c : {
           Case{"UTC0", kWinter, "Mon, 21 Dec 2026 03:11:42 +0000"},
           Case{"Europe/Warsaw", kWinter, "Mon, 21 Dec 2026 04:11:42 +0100"},
           Case{"Europe/Warsaw", kSummer, "Sat, 06 Jul 2024 14:03:27 +0200"},
           Case{"America/St_Johns", kWinter, "Sun, 20 Dec 2026 23:41:42 -0330"},  // the day before
           Case{"<+0530>-5:30", kSummer, "Sat, 06 Jul 2024 17:33:27 +0530"},
           Case{"<+001932>-0:19:32", kWinter, "Mon, 21 Dec 2026 03:31:14 +0019"},
       }) {
    testsupport::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(mime::FormatDate(c.when), c.want) << c.tz;
  }
}

// The domain is what follows the last '@', with its case kept. If it is absent, empty or
// malformed, localhost takes its place; a '>' inside it would otherwise end the identifier early.
TEST(MessageID, RandomHexAtTheSendersDomain) {
  const std::regex shape("<[0-9a-f]{32}@([^>]+)>");
  struct Case {
    const char* from;
    const char* domain;
  };
  for (const auto& c :
       {Case{"noreply@kelvra.test", "kelvra.test"}, Case{"a@b@Mail.Example-1.test", "Mail.Example-1.test"},
        Case{"noreply", "localhost"}, Case{"noreply@", "localhost"}, Case{"x@bad domain>", "localhost"},
        Case{"x@a..b", "localhost"}}) {
    auto id = mime::NewMessageID(c.from);
    ASSERT_TRUE(id);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*id, m, shape)) << *id;
    EXPECT_EQ(m[1], c.domain) << c.from;
  }
  // The same sender gets a different identifier on each of the two calls.
  EXPECT_NE(*mime::NewMessageID("a@kelvra.test"), *mime::NewMessageID("a@kelvra.test"));
}

}  // namespace
