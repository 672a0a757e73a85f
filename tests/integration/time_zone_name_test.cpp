// Time zone names against a zone folder on disk: the system's own, and one made here with links
// that stay inside it, one that leaves it, and files that are no zones.

#include "service/authService/account_fields.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using service::authService::IsTimeZoneName;

// Checks IsTimeZoneName first against the machine's own zone folder and then against a small
// temporary one, so the link and content cases do not depend on what is installed. The temporary
// folder is passed as the second argument, and it is removed at the end of the test that made it.
TEST(TimeZoneName, TheSystemsZonesAreKnown) {
  if (!fs::exists(fs::path(service::authService::kZoneFolder) / "Europe/Warsaw")) GTEST_SKIP() << "no tzdata";
  for (const char* zone : {"Europe/Warsaw", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14"}) {
    EXPECT_TRUE(IsTimeZoneName(zone)) << zone;
  }
  // Near misses of names accepted above: a folder, doubled or trailing slashes, wrong case, a
  // stray space or newline, and an overlong name.
  for (const char* zone :
       {"", "Europe", "Europe/", "/Europe/Warsaw", "Europe//Warsaw", "europe/warsaw", "Europe/Warsaw ",
        "Europe/./Warsaw", "../zoneinfo/UTC", "zone.tab", "tzdata.zi", "Europe/Nowhere", "Europe\\Warsaw",
        "Europe/Warsaw\n", "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(IsTimeZoneName(zone)) << zone;
  }
}

TEST(TimeZoneName, ALinkOutOfTheFolderIsNoZone) {
  const fs::path top = fs::temp_directory_path() / ("kelvra-zones-" + std::to_string(::getpid()));
  const fs::path folder = top / "zoneinfo";
  fs::create_directories(folder / "Good");
  // The text after the TZif magic is not real zone data, so the check must accept a file without
  // parsing it whole.
  std::ofstream(folder / "Good" / "Zone", std::ios::binary) << "TZif2 rest of a zone";
  std::ofstream(folder / "NotZone", std::ios::binary) << "# a table";
  // Outside carries the same magic, so Escape and Climb can fail only for where they lead.
  std::ofstream(top / "Outside", std::ios::binary) << "TZif2 outside";
  fs::create_symlink("Good/Zone", folder / "Inside");
  fs::create_symlink(top / "Outside", folder / "Escape");
  fs::create_symlink("../Outside", folder / "Climb");

  const std::string at = folder.string();
  EXPECT_TRUE(IsTimeZoneName("Good/Zone", at));
  EXPECT_TRUE(IsTimeZoneName("Inside", at)) << "a link within the folder";
  EXPECT_FALSE(IsTimeZoneName("Escape", at)) << "a link out of the folder";
  EXPECT_FALSE(IsTimeZoneName("Climb", at)) << "a relative link out of the folder";
  EXPECT_FALSE(IsTimeZoneName("NotZone", at)) << "a file that is no zone";
  EXPECT_FALSE(IsTimeZoneName("Good", at)) << "a folder";
  EXPECT_FALSE(IsTimeZoneName("Missing", at));
  fs::remove_all(top);
}

}  // namespace
