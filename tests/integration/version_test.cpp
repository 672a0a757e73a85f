// Build version information against real git repositories made for each case.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/git_repo.h"
#include "utils/version/build_values.h"
#include "utils/version/version.h"

namespace {

using testsupport::GitRepo;
using testsupport::Short;
using testsupport::TempDir;
using testsupport::WorkingDir;
using utils::version::GetInfo;
using utils::version::Info;

// Runs GetInfo inside throwaway git repositories and plain directories, and compares the version,
// commit and build date it reports with the stamped values passed in. The table of cases builds
// one history each and returns the expected pair, which the parameterised test then checks from
// within that repository. The later tests cover what the table cannot: placeholder versions,
// missing or deleted directories, the clock, threads and the two output forms. GetInfo looks at
// the process's working directory, so a test has to enter its directory before the call.
const std::regex kRFC3339(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)");

bool IsRFC3339(const std::string& s) { return std::regex_match(s, kRFC3339); }

// ---- the repository fall-back -------------------------------------------------------------------

struct RepoCase {
  const char* name;
  // Builds the history and returns the expected (version, commit) for stamped ("", "stamped").
  std::function<std::pair<std::string, std::string>(GitRepo&)> build;
};

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
// The lambda returns its expectation because commit hashes are known only once the history exists.
const std::vector<RepoCase> kRepoCases = {
    {"RepositoryWithoutCommitsKeepsStampedValues",
     [](GitRepo&) {
       // Without a commit there is nothing to read, so the empty version and the commit "stamped"
       // come back as given.
       return std::pair<std::string, std::string>{"", "stamped"};
     }},
    {"NoTagsGivesShortHashForBoth",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       auto c2 = r.Commit({c1});
       r.Branch("main", c2);
       return std::pair{Short(c2), Short(c2)};
     }},
    {"TagNamesCompareByteWiseNotNumerically",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       auto c2 = r.Commit({c1});
       r.Branch("main", c2);
       // At the third character '1' sorts before '9', so 1.9.0 is the greater name and wins,
       // although 1.10.0 sits on HEAD itself.
       r.Tag("1.10.0", c2);
       r.Tag("1.9.0", c1);
       return std::pair{std::string("1.9.0"), Short(c2)};
     }},
    {"SideBranchTagWhoseChainMeetsHeadLineCounts",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       auto c2 = r.Commit({c1});
       auto c3 = r.Commit({c2});
       r.Branch("main", c3);
       // The first-parent chain from the tag is s2, s1, c1, and HEAD's is c3, c2, c1. They meet at
       // c1, so the tag counts although HEAD does not contain it.
       auto s1 = r.Commit({c1}, "side");
       auto s2 = r.Commit({s1}, "side");
       r.Branch("side", s2);
       r.Tag("2.0.0", s2);
       return std::pair{std::string("2.0.0"), Short(c3)};
     }},
    {"LaterTagOnHeadsOwnBranchCounts",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       auto c2 = r.Commit({c1});
       auto c3 = r.Commit({c2});
       r.Branch("main", c3);
       // HEAD stays on c2 while the branch goes on to c3. The chain from 5.0.0 runs c3, c2 and so
       // meets HEAD, and the reported commit is still c2.
       r.Detach(c2);
       r.Tag("5.0.0", c3);
       r.Tag("1.0.0", c1);
       return std::pair{std::string("5.0.0"), Short(c2)};
     }},
    {"AnnotatedTagIsNeverChosen",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       r.Branch("main", c1);
       r.AnnotatedTag("9.9.9", c1);
       return std::pair{Short(c1), Short(c1)};
     }},
    {"AnnotatedTagLosesToLightweightTagOnSameCommit",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       r.Branch("main", c1);
       // Both tags name the same commit and 9.9.9 is the greater name, so the result shows that
       // the annotated tag is left out before names are compared.
       r.AnnotatedTag("9.9.9", c1);
       r.Tag("1.0.0", c1);
       return std::pair{std::string("1.0.0"), Short(c1)};
     }},
    {"TagOnUnrelatedHistoryIsIgnored",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       r.Branch("main", c1);
       // A commit without parents starts a second history that shares nothing with main, so its
       // greater tag name must not win.
       auto orphan = r.Commit({}, "orphan");
       r.Tag("9.0.0", orphan);
       r.Tag("1.0.0", c1);
       return std::pair{std::string("1.0.0"), Short(c1)};
     }},
    {"TagReachableOnlyThroughSecondParentIsIgnored",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       auto root = r.Commit({}, "other root");
       // The order of the parents matters: c1 is the first and root the second. The chain followed
       // is merge, c1, which never reaches the tag on root.
       auto merge = r.Commit({c1, root}, "merge");
       r.Branch("main", merge);
       r.Tag("9.0.0", root);
       return std::pair{Short(merge), Short(merge)};
     }},
    {"TagNamingANonCommitObjectIsSkipped",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       r.Branch("main", c1);
       // The tag points at a tree. It must be passed over without an error, leaving the short hash
       // for both values.
       r.Tag("9.0.0", r.EmptyTree());
       return std::pair{Short(c1), Short(c1)};
     }},
    {"NestedTagNameKeepsItsPath",
     [](GitRepo& r) {
       auto c1 = r.Commit({});
       r.Branch("main", c1);
       r.Tag("1.0.0", c1);
       // The slash makes git keep this tag in a subfolder, yet the whole path is its name. 'r'
       // sorts after '1', so it beats 1.0.0.
       r.Tag("release/2.0", c1);
       return std::pair{std::string("release/2.0"), Short(c1)};
     }},
};

// GoogleTest finds this by argument lookup and uses it to print the parameter; otherwise it would
// dump the struct's bytes.
void PrintTo(const RepoCase& c, std::ostream* os) { *os << c.name; }

class RepoFallback : public ::testing::TestWithParam<RepoCase> {};

TEST_P(RepoFallback, ReportsVersionAndCommit) {
  GitRepo repo;
  auto [version, commit] = GetParam().build(repo);
  WorkingDir cwd(repo.Dir());
  // The empty version asks for the repository's values, while the build date is stamped and so has
  // to come back unchanged in each case.
  Info info = GetInfo("", "stamped", "2024-01-02T03:04:05Z");
  EXPECT_EQ(info.Version, version);
  EXPECT_EQ(info.Commit, commit);
  EXPECT_EQ(info.BuildDate, "2024-01-02T03:04:05Z");
}

INSTANTIATE_TEST_SUITE_P(Cases, RepoFallback, ::testing::ValuesIn(kRepoCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A repository with a tag on HEAD, so any read of it would show.
std::string TaggedRepo(GitRepo& repo) {
  auto c1 = repo.Commit({});
  repo.Branch("main", c1);
  repo.Tag("1.0.0", c1);
  return c1;
}

TEST(VersionInfo, PlaceholderVersionsAreReplacedFromTheRepository) {
  GitRepo repo;
  std::string head = TaggedRepo(repo);
  WorkingDir cwd(repo.Dir());
  // These three strings count as no version. The stamped commit gives way to the repository's as
  // well, so the pair describes one state.
  for (const char* stamped : {"", "unknown", "(devel)"}) {
    SCOPED_TRACE(stamped);
    Info info = GetInfo(stamped, "stamped", "x");
    EXPECT_EQ(info.Version, "1.0.0");
    EXPECT_EQ(info.Commit, Short(head));
  }
}

TEST(VersionInfo, WithoutRepositoryInTheWorkingDirectoryStampedValuesStay) {
  // A plain directory, and a subdirectory of a tagged repository (parents are never searched).
  GitRepo repo;
  TaggedRepo(repo);
  std::filesystem::create_directory(repo.Dir() + "/sub");
  TempDir plain;
  for (const std::string& dir : {plain.Path(), repo.Dir() + "/sub"}) {
    WorkingDir cwd(dir);
    for (auto [version, commit] :
         std::vector<std::pair<const char*, const char*>>{{"", "abc1234"}, {"(devel)", "abc1234"}, {"unknown", ""}}) {
      SCOPED_TRACE(dir + " " + version);
      Info info = GetInfo(version, commit, "");
      EXPECT_EQ(info.Version, version);
      EXPECT_EQ(info.Commit, commit);
      EXPECT_TRUE(IsRFC3339(info.BuildDate)) << info.BuildDate;
    }
  }
}

TEST(VersionInfo, RemovedWorkingDirectoryKeepsStampedValues) {
  auto dir = std::make_unique<TempDir>();
  WorkingDir cwd(dir->Path());
  // The directory goes only after the process has entered it, which leaves a working directory
  // that no longer exists.
  dir.reset();
  Info info = GetInfo("", "abc", "d");
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.Commit, "abc");
}

TEST(VersionInfo, StampedVersionReadsNoRepository) {
  GitRepo repo;
  TaggedRepo(repo);
  WorkingDir cwd(repo.Dir());
  // The commit stays empty although HEAD has one, which shows that a real version stops the lookup
  // altogether.
  Info onlyVersion = GetInfo("1.2.3", "", "");
  EXPECT_EQ(onlyVersion.Version, "1.2.3");
  EXPECT_EQ(onlyVersion.Commit, "");
  EXPECT_TRUE(IsRFC3339(onlyVersion.BuildDate)) << onlyVersion.BuildDate;

  Info all = GetInfo("1.2.3", "deadbee", "2020-02-02T02:02:02Z");
  EXPECT_EQ(all.Version, "1.2.3");
  EXPECT_EQ(all.Commit, "deadbee");
  EXPECT_EQ(all.BuildDate, "2020-02-02T02:02:02Z");
}

TEST(VersionInfo, StampedBuildValuesReachGetInfo) {
  // In a plain directory nothing can replace the stamped values, so the comparison holds even for
  // a build stamped with placeholders.
  TempDir plain;
  WorkingDir cwd(plain.Path());
  Info info = GetInfo();
  EXPECT_EQ(info.Version, utils::version::Version);
  EXPECT_EQ(info.Commit, utils::version::Commit);
  if (std::string(utils::version::BuildDate).empty()) {
    EXPECT_TRUE(IsRFC3339(info.BuildDate)) << info.BuildDate;
  } else {
    EXPECT_EQ(info.BuildDate, utils::version::BuildDate);
  }
}

std::time_t movedClock = 0;
std::time_t MovedClock() { return movedClock; }

TEST(VersionInfo, UnstampedBuildDateIsReadAgainOnEveryCall) {
  utils::version::SetClockForTesting(MovedClock);
  movedClock = 1718000000;
  Info first = GetInfo("v", "c", "");
  // The date has a resolution of one second, so a step of one is enough to make the two texts
  // differ. A date kept from the first call would make them equal.
  ++movedClock;
  Info second = GetInfo("v", "c", "");
  // The test clock is taken out before the checks so that it does not outlast this test.
  utils::version::SetClockForTesting(nullptr);
  EXPECT_TRUE(IsRFC3339(first.BuildDate)) << first.BuildDate;
  EXPECT_TRUE(IsRFC3339(second.BuildDate)) << second.BuildDate;
  EXPECT_NE(first.BuildDate, second.BuildDate);
}

TEST(VersionInfo, ConcurrentCallsAgree) {
  GitRepo repo;
  std::string head = TaggedRepo(repo);
  WorkingDir cwd(repo.Dir());
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves, and each thread writes only to its own
  // set, which needs no lock.
  std::vector<std::set<std::pair<std::string, std::string>>> seen(8);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Info info = GetInfo("", "", "d");
        seen[t].insert({info.Version, info.Commit});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& s : seen) {
    // A set drops duplicates, so a single entry means that all 20 calls of that thread gave the
    // same pair.
    EXPECT_EQ(s, (std::set<std::pair<std::string, std::string>>{{"1.0.0", Short(head)}}));
  }
}

TEST(VersionInfo, JsonHasAllKeysInOrder) {
  // An ordered_json keeps the order of insertion, whereas a plain json object would sort
  // build_date first.
  nlohmann::ordered_json j = Info{"1.0.0", "", "2024-05-06T14:03:27+02:00"};
  EXPECT_EQ(j.dump(), R"({"version":"1.0.0","commit":"","build_date":"2024-05-06T14:03:27+02:00"})");
  nlohmann::ordered_json empty = Info{};
  EXPECT_EQ(empty.dump(), R"({"version":"","commit":"","build_date":""})");
}

TEST(VersionInfo, StringIsThreeLabelledLines) {
  GitRepo repo;
  TaggedRepo(repo);
  WorkingDir cwd(repo.Dir());
  std::string text = utils::version::String();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("Version: ([^\n]*)\nCommit: ([^\n]*)\nBuild Date: ([^\n]*)\n")))
      << text;
  Info info = GetInfo();
  EXPECT_EQ(m[1], info.Version);
  EXPECT_EQ(m[2], info.Commit);
  // String and GetInfo are separate calls and the clock may tick between them, so an unstamped
  // date is checked for its form only.
  if (std::string(utils::version::BuildDate).empty()) {
    EXPECT_TRUE(IsRFC3339(m[3])) << m[3];
  } else {
    EXPECT_EQ(m[3], utils::version::BuildDate);
  }
}

}  // namespace
