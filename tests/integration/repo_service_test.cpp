// The report queries against a real MariaDB: grants, the continuous range of years, the four
// quarter rows, the issue report with its grouping, rounding and paging, deleted entries, and
// calendar boundaries in a time zone other than UTC. Each test builds its own small fixture.

#include "repository/report_repo.h"
#include "service/repoService/service.h"
#include "utils/responseErrors/response_errors.h"

#include "db/mariadb.h"
#include "support/scoped_time_zone.h"
#include "support/suite_database.h"

#include <async/run_sync.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

using model::IssueTimeSummary;
using model::QuarterData;
using service::repoService::Paging;
using service::repoService::RepoService;
using testsupport::ScopedTimeZone;
using utils::responseErrors::ErrInvalidRepoID;

// Rows written with plain SQL helpers are read back through RepoService, and the results are
// flattened to Row values or hours for comparison. RepoServiceTest holds one static database,
// opened once per suite and emptied before each test; RepoIssuesTest inherits it and adds a common
// set of rows. TrackerIndexesTest has a database of its own, loads it once and compares two full
// readings, so the first must be taken before the indexes are applied. Timestamps come from At,
// which depends on the process's time zone, so a test that changes the zone must do so before it
// computes any.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A local wall-clock time in Unix seconds (the process's TZ).
std::int64_t At(int year, int month, int day, int hour = 12, int minute = 0) {
  // Value-initialised, so the seconds, which are never set below, are zero.
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0: At(2024, 1, 5) stores 124 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value makes mktime work out whether summer time applies. A fixed 0 would shift
  // summer dates by an hour in zones that observe it.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// The part of a report row that tests compare as a whole; user and creation date are checked
// separately.
struct Row {
  std::uint64_t id;
  std::string name;
  double hours;
  // Hours are compared exactly, without a tolerance, so an expected 0.28 must be the very double
  // that the report's rounding yields.
  friend bool operator==(const Row&, const Row&) = default;
};

// GoogleTest prints values through this operator when a comparison fails; without it a Row would
// show up as raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.id << ", " << r.name << ", " << r.hours << "}";
}

std::vector<Row> Rows(const std::vector<IssueTimeSummary>& items) {
  std::vector<Row> out;
  for (const auto& s : items) out.push_back({s.IssueID, s.IssueName, s.TotalHoursSpent});
  return out;
}

// Keeps the order of the report, so comparing the vector also checks that the first quarter comes
// first.
std::vector<double> Hours(const std::vector<QuarterData>& quarters) {
  std::vector<double> out;
  for (const auto& q : quarters) out.push_back(q.Time);
  return out;
}

class RepoServiceTest : public ::testing::Test {
 protected:
  // Runs once for each suite, so also for RepoIssuesTest, which inherits it: the same static
  // member is opened again after the previous suite closed it.
  static void SetUpTestSuite() { db.Open(); }
  static void TearDownTestSuite() { db.Close(); }

  void SetUp() override {
    KELVRA_SUITE_DATABASE_OR_SKIP(db);
    // The database outlives the single test, so rows left by an earlier one would change counts,
    // years and sums.
    for (const char* table : {"customer_repo_accesses", "repository", "`user`", "issue", "tracked_time"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
  }

  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
  // failure is recorded, but the calling test goes on unless it checks HasFatalFailure.
  static void Exec(const std::string& stmt, const sql::Params& params = {}) {
    auto r = db->Pool().Exec(stmt, params);
    ASSERT_TRUE(r) << stmt << ": " << r.error().Text();
  }
  // Inserting the same pair twice is allowed, and the test of duplicate grants relies on it. The
  // repository itself needs no row.
  static void Grant(std::uint64_t customer, std::uint64_t repo) {
    Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, ?)", {customer, repo});
  }
  static void Repo(std::int64_t id) { Exec("INSERT INTO repository (id, name) VALUES (?, ?)", {id, "r"}); }
  // Stores one text as both name and full name, so expectations hold whichever of the two columns
  // a report shows.
  static void User(std::int64_t id, const std::string& name) {
    Exec("INSERT INTO `user` (id, name, full_name) VALUES (?, ?, ?)", {id, name, name});
  }
  static void Issue(std::int64_t id, std::int64_t repo, const std::string& name, std::int64_t created) {
    Exec("INSERT INTO issue (id, repo_id, name, created_unix) VALUES (?, ?, ?, ?)", {id, repo, name, created});
  }
  // Neither the user nor the issue has to exist as a row; tests use this for time booked by an
  // unknown tracker user. The time is in seconds, while the reports give hours.
  static void Entry(std::int64_t issue, std::int64_t user, std::int64_t created, std::int64_t seconds,
                    bool deleted = false) {
    Exec("INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted) VALUES (?, ?, ?, ?, ?)",
         {issue, user, created, seconds, deleted});
  }

  // Builds a new service over the shared database each time, so it may be called only once SetUp
  // has got past its check of db.
  RepoService Service() const { return service::repoService::New(db::RepoHandle(db->Shared())); }

  static inline testsupport::SuiteDatabase db;
};

TEST_F(RepoServiceTest, CustomerWithoutGrantsSeesNoRepositoryAndEveryIdIsRefused) {
  Repo(1);
  Issue(10, 1, "a", At(2024, 1, 5));
  Entry(10, 1, At(2024, 2, 1), 3600);
  Grant(2, 1);  // another customer's grant
  const RepoService s = Service();

  // Having no grants is a successful, empty answer; only asking for a particular repository is
  // refused.
  auto repos = async::RunSync(s.GetRepositoriesForUser(1));
  ASSERT_TRUE(repos) << repos.error().Text();
  EXPECT_TRUE(repos->empty());

  // Repository 1 exists and has tracked time, the other two ids have no row. All three must give
  // the same error, so the answer does not reveal which repositories exist.
  for (std::uint64_t repo : {std::uint64_t{1}, std::uint64_t{0}, kMax}) {
    SCOPED_TRACE(repo);
    auto access = async::RunSync(s.UserHasAccessToRepo(1, repo));
    ASSERT_FALSE(access);
    EXPECT_TRUE(errors::Is(access.error(), ErrInvalidRepoID));
    auto years = async::RunSync(s.GetYearsForUser(1, repo));
    ASSERT_FALSE(years);
    EXPECT_TRUE(errors::Is(years.error(), ErrInvalidRepoID));
    auto quarters = async::RunSync(s.GetQuartersForUser(1, repo, 2024));
    ASSERT_FALSE(quarters);
    EXPECT_TRUE(errors::Is(quarters.error(), ErrInvalidRepoID));
    auto issues = async::RunSync(s.GetIssuesForUser(1, repo, 2024, 1, Paging{1, 10}));
    ASSERT_FALSE(issues);
    EXPECT_TRUE(errors::Is(issues.error(), ErrInvalidRepoID));
  }
}

TEST_F(RepoServiceTest, GrantsAreListedWithDuplicatesAndOpenOnlyTheirRepositories) {
  Grant(1, 5);
  Grant(1, 7);
  Grant(1, 5);
  Grant(2, 9);
  const RepoService s = Service();
  auto repos = async::RunSync(s.GetRepositoriesForUser(1));
  ASSERT_TRUE(repos) << repos.error().Text();
  // The order of the list is not part of what is checked, so it is sorted first. The 5 appears
  // twice because it was granted twice.
  std::sort(repos->begin(), repos->end());
  EXPECT_EQ(*repos, (std::vector<std::uint64_t>{5, 5, 7}));
  EXPECT_TRUE(async::RunSync(s.UserHasAccessToRepo(1, 7)).value_or(false));
  // Checks that the result is an error, not that it holds the value false: a missing grant is
  // reported as a failure.
  EXPECT_FALSE(async::RunSync(s.UserHasAccessToRepo(1, 9)));
  // Repository 7 has a grant but neither a row nor any entries, which gives an empty list and no
  // error.
  auto years = async::RunSync(s.GetYearsForUser(1, 7));
  ASSERT_TRUE(years) << years.error().Text();
  EXPECT_TRUE(years->empty());
}

TEST_F(RepoServiceTest, YearsRunContinuouslyFromTheFirstToTheLastLiveEntry) {
  Repo(1);
  Repo(2);
  Repo(3);
  User(1, "ann");
  Issue(10, 1, "a", At(2020, 6, 1));
  Issue(20, 2, "b", At(2020, 6, 1));
  Issue(30, 3, "c", At(2020, 6, 1));
  Entry(10, 1, At(2021, 3, 3), 60);
  Entry(10, 1, At(2024, 11, 30), 60);
  Entry(10, 1, At(2019, 1, 1), 60, true);   // deleted: does not widen the range
  Entry(10, 1, At(2027, 1, 1), 60, true);
  Entry(20, 1, At(2018, 5, 5), 60, true);   // repository 2: every entry deleted
  Entry(30, 1, At(2030, 5, 5), 60);         // another repository's entry
  const RepoService s = Service();

  auto years = async::RunSync(s.GetYears(1));
  ASSERT_TRUE(years) << years.error().Text();
  // The live entries lie in 2021 and 2024 only; 2022 and 2023 have none and must be filled in.
  EXPECT_EQ(*years, (std::vector<std::uint64_t>{2021, 2022, 2023, 2024}));

  for (std::uint64_t repo : {std::uint64_t{2}, std::uint64_t{4}}) {  // all deleted; no entries at all
    auto none = async::RunSync(s.GetYears(repo));
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty()) << repo;
  }
}

TEST_F(RepoServiceTest, QuartersAreFourRowsOfUnroundedLiveHours) {
  Repo(1);
  Repo(2);
  User(1, "ann");
  User(2, "bob");
  Issue(10, 1, "a", At(2023, 1, 1));
  Issue(11, 1, "b", At(2023, 1, 1));
  Issue(20, 2, "other", At(2023, 1, 1));
  Entry(10, 1, At(2024, 2, 10), 5400);              // Q1: 1.5 h
  Entry(10, 1, At(2024, 5, 10), 7200, true);        // Q2: deleted only
  Entry(10, 1, At(2024, 8, 1), 1000);               // Q3: 1000 + 2000 s over two issues and users
  // The last minute of the third quarter, to catch an end boundary that cuts off the final day.
  Entry(11, 2, At(2024, 9, 30, 23, 59), 2000);
  // About 278 hours, so an entry leaking in from another year or repository would be plain to see
  // in the sums.
  Entry(10, 1, At(2023, 12, 31, 23, 59), 999999);   // another year
  Entry(20, 1, At(2024, 2, 10), 999999);            // another repository
  const RepoService s = Service();

  auto quarters = async::RunSync(s.GetQuarters(1, 2024));
  ASSERT_TRUE(quarters) << quarters.error().Text();
  ASSERT_EQ(quarters->size(), 4u);
  // The third value is 3000 s / 3600 = 0.8333..., compared exactly. A report rounding to two
  // places would give 0.83 and fail here.
  EXPECT_EQ(Hours(*quarters), (std::vector<double>{1.5, 0, 3000.0 / 3600, 0}));
  EXPECT_EQ((*quarters)[0].Quarter, "2024_Q1");
  EXPECT_EQ((*quarters)[3].Quarter, "2024_Q4");

  // A year without entries: four zero rows labelled with that year.
  auto empty = async::RunSync(s.GetQuartersForUser(7, 1, 2022));
  // The same call is made before and after the grant, so the refusal can come only from the
  // missing grant and not from the year.
  ASSERT_FALSE(empty);  // not granted yet
  Grant(7, 1);
  empty = async::RunSync(s.GetQuartersForUser(7, 1, 2022));
  ASSERT_TRUE(empty) << empty.error().Text();
  ASSERT_EQ(empty->size(), 4u);
  EXPECT_EQ(Hours(*empty), (std::vector<double>{0, 0, 0, 0}));
  std::vector<std::string> labels;
  for (const auto& q : *empty) labels.push_back(q.Quarter);
  EXPECT_EQ(labels, (std::vector<std::string>{"2022_Q1", "2022_Q2", "2022_Q3", "2022_Q4"}));

  // A year beyond the calendar (-1 as the endpoints parse it) has no time, and no failure.
  auto far = async::RunSync(s.GetQuarters(1, kMax));
  ASSERT_TRUE(far) << far.error().Text();
  EXPECT_EQ(Hours(*far), (std::vector<double>{0, 0, 0, 0}));
  // The label shows the year as the unsigned number that was passed, not as -1.
  EXPECT_EQ((*far)[1].Quarter, "18446744073709551615_Q2");
}

// The fixture of the issue report: in Q1 2024 of repository 1, issue "first" (created first) has
// 1000 s by ann and 5400 s by bob, issue "second" 1800 s by ann in a deleted entry and 3600 s by
// a tracker user without a row.
class RepoIssuesTest : public RepoServiceTest {
 protected:
  void SetUp() override {
    RepoServiceTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before rows are inserted into a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Repo(1);
    User(1, "ann");
    User(2, "bob");
    Issue(10, 1, "first", At(2023, 5, 1, 9, 0));
    Issue(11, 1, "second", At(2023, 6, 1, 9, 0));
    // Created before the other issues but without any entry: it would come first if the report
    // listed issues that have no tracked time.
    Issue(12, 1, "untracked", At(2023, 4, 1, 9, 0));
    Issue(13, 1, "other quarter", At(2023, 4, 2, 9, 0));
    // Two entries of one user on one issue, 400 + 600 s, which must merge into a single row of
    // 1000 s.
    Entry(10, 1, At(2024, 1, 10), 400);
    Entry(10, 1, At(2024, 3, 10), 600);
    Entry(10, 2, At(2024, 2, 10), 5400);
    Entry(11, 1, At(2024, 2, 11), 1800, true);  // deleted: counts nowhere
    Entry(11, 99, At(2024, 2, 12), 3600);        // no such tracker user: counts
    // Half an hour into the second quarter, so it must stay out of the first-quarter rows.
    Entry(13, 1, At(2024, 4, 1, 0, 30), 3600);
    // Customer 1 needs this grant for GetIssuesForUser; GetIssues is called in other tests without
    // naming a customer.
    Grant(1, 1);
  }
};

TEST_F(RepoIssuesTest, OneRoundedRowPerIssueAndUserInCreationOrder) {
  auto found = async::RunSync(Service().GetIssuesForUser(1, 1, 2024, 1, Paging{1, 10}));
  ASSERT_TRUE(found) << found.error().Text();
  // Three rows from two issues, since the count is of issue and user pairs: 10 with ann, 10 with
  // bob, 11 with user 99.
  EXPECT_EQ(found->Count, 3u);
  std::vector<Row> rows = Rows(found->Items);
  ASSERT_EQ(rows.size(), 3u);
  // The two rows of "first" come in no defined order.
  std::sort(rows.begin(), rows.begin() + 2, [](const Row& a, const Row& b) { return a.hours < b.hours; });
  // Rounded to two places: 1000 s / 3600 = 0.2777... becomes 0.28, while 5400 s and 3600 s give
  // exactly 1.5 and 1.0.
  EXPECT_EQ(rows, (std::vector<Row>{{10, "first", 0.28}, {10, "first", 1.5}, {11, "second", 1.0}}));
  // Who each row is; the tracker has no row for user 99.
  EXPECT_EQ(found->Items[2].UserID, 99u);
  EXPECT_EQ(found->Items[2].UserName, std::nullopt);
  // The rows of "first" may come in either order, so the expected name is chosen by user id and
  // not by position.
  for (const auto& item : found->Items) {
    if (item.UserID != 99) {
      EXPECT_EQ(item.UserName, item.UserID == 1 ? "ann" : "bob");
    }
  }
  // The issue's creation, not the booking.
  EXPECT_EQ(found->Items[0].CreatedDate.time_since_epoch().count(), At(2023, 5, 1, 9, 0));
  EXPECT_EQ(found->Items[1].CreatedDate.time_since_epoch().count(), At(2023, 5, 1, 9, 0));
  EXPECT_EQ(found->Items[2].CreatedDate.time_since_epoch().count(), At(2023, 6, 1, 9, 0));
}

TEST_F(RepoIssuesTest, PagesSliceTheGroupedRowsAndKeepTheFullCount) {
  const RepoService s = Service();
  // Ids are enough to tell the pages apart, and as both rows of issue 10 carry the same id, their
  // undefined order cannot upset the comparison.
  struct Case {
    Paging paging;
    std::vector<std::uint64_t> ids;
  };
  // The offset is (page - 1) * size: page 2 of size 2 skips two rows and leaves issue 11. In the
  // last case the unsigned values wrap: page kMax - 1 acts as -2, so (-2 - 1) * -1 = 3, which
  // skips all three rows even though no limit applies.
  const Case cases[] = {
      {{1, 2}, {10, 10}},
      {{2, 2}, {11}},
      {{0, 2}, {10, 10}},  // page 0 is page 1
      {{3, 2}, {}},        // past the end
      {{1, 0}, {}},        // page size 0
      {{1, kMax}, {10, 10, 11}},  // size -1: no limit
      {{kMax - 1, kMax}, {}},     // offset 3, no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.paging.Page << " size " << c.paging.Elements);
    auto found = async::RunSync(s.GetIssues(1, 2024, 1, c.paging));
    ASSERT_TRUE(found) << found.error().Text();
    // The count is of all rows and not of the page, so it stays 3 even where the page is empty.
    EXPECT_EQ(found->Count, 3u);
    std::vector<std::uint64_t> ids;
    for (const auto& item : found->Items) ids.push_back(item.IssueID);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(RepoIssuesTest, QuarterOutsideOneToFourOrAnEmptyQuarterGivesNothing) {
  const RepoService s = Service();
  // A quarter that does not exist is answered like one without entries: success, a count of 0 and
  // no rows.
  for (std::uint64_t quarter : {std::uint64_t{0}, std::uint64_t{5}, kMax}) {
    auto found = async::RunSync(s.GetIssues(1, 2024, quarter, Paging{1, 10}));
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->Count, 0u) << quarter;
    EXPECT_TRUE(found->Items.empty()) << quarter;
  }
  auto q3 = async::RunSync(s.GetIssues(1, 2024, 3, Paging{1, 10}));
  ASSERT_TRUE(q3) << q3.error().Text();
  EXPECT_EQ(q3->Count, 0u);
  auto q2 = async::RunSync(s.GetIssues(1, 2024, 2, Paging{1, 10}));
  ASSERT_TRUE(q2) << q2.error().Text();
  // The entry of 1 April, 00:30 appears here, the counterpart to its absence from the first
  // quarter.
  EXPECT_EQ(Rows(q2->Items), (std::vector<Row>{{13, "other quarter", 1.0}}));
}

TEST_F(RepoIssuesTest, DeletedEntriesCountNowhereAndEntriesWithoutAUserRowEverywhere) {
  const RepoService s = Service();
  auto quarters = async::RunSync(s.GetQuarters(1, 2024));
  ASSERT_TRUE(quarters) << quarters.error().Text();
  // Q1 without the deleted 1800 s, with the entry of the unknown tracker user.
  EXPECT_DOUBLE_EQ((*quarters)[0].Time, (400 + 600 + 5400 + 3600) / 3600.0);
  // The issue report's rows add up to the same.
  auto q1 = async::RunSync(s.GetIssues(1, 2024, 1, Paging{1, 10}));
  ASSERT_TRUE(q1) << q1.error().Text();
  double sum = 0;
  for (const auto& item : q1->Items) sum += item.TotalHoursSpent;
  // The issue rows are rounded one by one, 0.28 + 1.5 + 1.0 = 2.78, while the quarter holds 10000
  // / 3600 = 2.7777..., so the two agree only within a tolerance.
  EXPECT_NEAR(sum, (*quarters)[0].Time, 0.01);
  // These three updates cover every entry still live: ann's on issue 11 was deleted from the
  // start, and the other one there belongs to user 99.
  Exec("UPDATE tracked_time SET deleted = TRUE WHERE issue_id = 10");
  Exec("UPDATE tracked_time SET deleted = TRUE WHERE issue_id = 13");
  Exec("UPDATE tracked_time SET deleted = TRUE WHERE user_id = 99");
  auto years = async::RunSync(s.GetYears(1));
  ASSERT_TRUE(years) << years.error().Text();
  EXPECT_TRUE(years->empty());
  auto found = async::RunSync(s.GetIssues(1, 2024, 1, Paging{1, 10}));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Count, 0u);
}

TEST_F(RepoServiceTest, EntriesJustAfterLocalMidnightLandInTheirLocalYearAndQuarter) {
  // East of UTC, 00:05 local on 1 January or 1 April is still the previous day in UTC; west of
  // it, 23:55 local on 31 March or 31 December is already the next day in UTC. Either way the
  // local calendar decides.
  for (const char* tz : {"Europe/Warsaw", "Asia/Tokyo", "America/New_York"}) {
    SCOPED_TRACE(tz);
    // Called again by hand because the fixture runs it only once per test, and each zone needs
    // empty tables: the same ids are inserted every time.
    SetUp();
    // Must be in place before the first call of At below, which converts local time with the zone
    // in force at that moment.
    ScopedTimeZone zone(tz);
    Repo(1);
    User(1, "ann");
    Issue(10, 1, "a", At(2023, 1, 1));
    Entry(10, 1, At(2024, 1, 1, 0, 5), 3600);    // 2024 Q1
    Entry(10, 1, At(2024, 3, 31, 23, 55), 1800);  // 2024 Q1
    Entry(10, 1, At(2024, 4, 1, 0, 5), 7200);     // 2024 Q2
    Entry(10, 1, At(2024, 12, 31, 23, 55), 900);  // 2024 Q4
    const RepoService s = Service();

    auto years = async::RunSync(s.GetYears(1));
    ASSERT_TRUE(years) << years.error().Text();
    // Counted in UTC, the Warsaw entry of 1 January, 00:05 would fall on 31 December 2023 at
    // 23:05, and the New York entry of 31 December, 23:55 on 1 January 2025 at 04:55; either would
    // add a year.
    EXPECT_EQ(*years, (std::vector<std::uint64_t>{2024}));
    auto quarters = async::RunSync(s.GetQuarters(1, 2024));
    ASSERT_TRUE(quarters) << quarters.error().Text();
    // The first quarter adds its two entries, 3600 + 1800 s = 1.5 h; the last holds 900 s = 0.25
    // h.
    EXPECT_EQ(Hours(*quarters), (std::vector<double>{1.5, 2, 0, 0.25}));
    auto q2 = async::RunSync(s.GetIssues(1, 2024, 2, Paging{1, 10}));
    ASSERT_TRUE(q2) << q2.error().Text();
    EXPECT_EQ(Rows(q2->Items), (std::vector<Row>{{10, "a", 2}}));
    auto q4of2023 = async::RunSync(s.GetIssues(1, 2023, 4, Paging{1, 10}));
    ASSERT_TRUE(q4of2023) << q4of2023.error().Text();
    EXPECT_EQ(q4of2023->Count, 0u);
  }
}

TEST_F(RepoServiceTest, DatabaseFailuresAreWrappedAndAMissingHandleIsAnError) {
  // Building the service on a null handle succeeds; the error appears only when a query is run.
  const RepoService none = service::repoService::New(db::RepoHandle(nullptr));
  auto repos = async::RunSync(none.GetRepositoriesForUser(1));
  ASSERT_FALSE(repos);
  // The text gains a prefix, yet the original error can still be recognised underneath it.
  EXPECT_TRUE(errors::Is(repos.error(), db::ErrNoDatabase));
  EXPECT_EQ(repos.error().Text(), "database error: no database connection");
  EXPECT_FALSE(async::RunSync(none.GetYears(1)));
  EXPECT_FALSE(async::RunSync(none.GetQuarters(1, 2024)));
  auto issues = async::RunSync(none.GetIssues(1, 2024, 1, Paging{1, 1}));
  ASSERT_FALSE(issues);
  EXPECT_TRUE(errors::Is(issues.error(), db::ErrNoDatabase));

  // Tables missing in a database of its own.
  std::unique_ptr<testsupport::TestDatabase> broken;
  // Dropping tables in the suite's database would break the tests that run after this one.
  KELVRA_TEST_DATABASE_OR_SKIP(broken);
  // With the grant in place the access check passes, so the failures below come from the missing
  // tracked_time table.
  ASSERT_TRUE(broken->Pool().Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (1, 1)"));
  ASSERT_TRUE(broken->Pool().Exec("DROP TABLE tracked_time"));
  const RepoService s = service::repoService::New(db::RepoHandle(broken->Shared()));
  auto years = async::RunSync(s.GetYearsForUser(1, 1));
  ASSERT_FALSE(years);
  EXPECT_TRUE(years.error().Text().starts_with("database error: ")) << years.error().Text();
  // A failing query must not look like a refusal, or a database fault would be reported to the
  // customer as a wrong repository id.
  EXPECT_FALSE(errors::Is(years.error(), ErrInvalidRepoID));
  auto quarters = async::RunSync(s.GetQuartersForUser(1, 1, 2024));
  ASSERT_FALSE(quarters);
  EXPECT_TRUE(quarters.error().Text().starts_with("database error: ")) << quarters.error().Text();
  auto found = async::RunSync(s.GetIssuesForUser(1, 1, 2024, 1, Paging{1, 1}));
  ASSERT_FALSE(found);
  // Unlike years and quarters, the issue report passes the database's error on without the prefix.
  EXPECT_FALSE(found.error().Text().starts_with("database error: ")) << "returned as the database gave it";

  // Now the access check itself cannot run, and this too has to come out as a database error.
  ASSERT_TRUE(broken->Pool().Exec("DROP TABLE customer_repo_accesses"));
  auto access = async::RunSync(s.GetYearsForUser(1, 1));
  ASSERT_FALSE(access);
  EXPECT_TRUE(access.error().Text().starts_with("database error: ")) << access.error().Text();
}

TEST_F(RepoServiceTest, TimesNoCalendarCanHoldAreAnErrorNotAnEndlessList) {
  Repo(1);
  User(1, "ann");
  Issue(10, 1, "a", 400'000'000'000);  // about the year 14700
  // The entry lies in an ordinary year, so the failure of the issue report comes from the creation
  // time of its issue.
  Entry(10, 1, At(2024, 1, 10), 60);
  const RepoService s = Service();
  auto found = async::RunSync(s.GetIssues(1, 2024, 1, Paging{1, 10}));
  EXPECT_FALSE(found);
  // With live entries in 2024 and in that far year, filling the gap would list more than twelve
  // thousand years.
  Entry(10, 1, 400'000'000'000, 60);
  auto years = async::RunSync(s.GetYears(1));
  ASSERT_FALSE(years);
  EXPECT_TRUE(years.error().Text().starts_with("database error: ")) << years.error().Text();
}

// db/tracker_indexes.sql changes plans, never results: every report and grant look-up over a few
// thousand entries (deleted ones, ties of creation time and name, entries of vanished issues and
// users) reads the same before and after the file is applied, twice, to this suite's own database.
class TrackerIndexesTest : public ::testing::Test {
 protected:
  // Each statement runs only if the one before it succeeded. The seq_1_to_N tables come from
  // MariaDB's Sequence engine, and the remainders spread the data while making ties: issues 1 and
  // 16 share repository 2 and a creation time, issues 1 and 22 repository 2 and a name, users 1
  // and 5 a full name.
  static void SetUpTestSuite() {
    db.Open() &&
        db.Exec("INSERT INTO repository (id, owner_name, name) SELECT seq, 'o', CONCAT('r', seq) FROM seq_1_to_3") &&
        db.Exec(
            "INSERT INTO `user` (id, name, full_name) SELECT seq, CONCAT('u', seq), CONCAT('User ', seq % 4)"
            " FROM seq_1_to_7") &&
        db.Exec(
            "INSERT INTO issue (id, repo_id, name, created_unix) SELECT seq, 1 + seq % 3,"
            " CONCAT('Issue ', seq % 7), 1640995200 + (seq % 5) * 86400 FROM seq_1_to_60") &&
        // 2022 to 2024, every 11th entry deleted.
        db.Exec(
            "INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted) SELECT 1 + seq % 60,"
            " 1 + seq % 7, 1640995200 + (seq * 7919) % 94608000, 60 + (seq * 37) % 3600, seq % 11 = 0"
            " FROM seq_1_to_6000") &&
        db.Exec(
            "INSERT INTO tracked_time (issue_id, user_id, created_unix, time) VALUES"
            " (999, 1, 1650000000, 600), (1, 99, 1650000000, 600)") &&
        db.Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (1, 1), (1, 2), (1, 2), (1, 3), (2, 3)");
  }
  static void TearDownTestSuite() { db.Close(); }
  // Does not empty the tables, unlike RepoServiceTest, because the data is loaded only once for
  // the suite.
  void SetUp() override { KELVRA_SUITE_DATABASE_OR_SKIP(db); }

  // Every report of the fixture as JSON; a failure is recorded as its text.
  static std::string Reports() {
    const RepoService s = service::repoService::New(db::RepoHandle(db->Shared()));
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // Recording a failure as text keeps it in the comparison, so a report that fails only with the
    // indexes shows up as a difference.
    auto add = [&all](const auto& result) {
      if (result) {
        all.push_back(*result);
      } else {
        all.push_back(result.error().Text());
      }
    };
    // Customer 1 holds repository 2 twice, customer 2 has a single grant and customer 3 has none.
    for (std::uint64_t customer : {1, 2, 3}) {
      add(async::RunSync(s.GetRepositoriesForUser(customer)));
      add(async::RunSync(s.GetRepositoryNamesForUser(customer)));
    }
    // Repository 4 is granted to nobody, so its reports record the refusal.
    for (std::uint64_t repo = 1; repo <= 4; ++repo) {
      add(async::RunSync(s.GetYearsForUser(1, repo)));
      for (std::uint64_t year = 2021; year <= 2025; ++year) {
        add(async::RunSync(s.GetQuartersForUser(1, repo, year)));
        for (std::uint64_t quarter = 1; quarter <= 4; ++quarter) {
          // Reads pages until one is empty. The 20 issues of a repository and the seven users can
          // give 140 rows in a quarter, so several pages of 40 are needed, and rows moving across
          // a page break would be noticed.
          for (std::uint64_t page = 1;; ++page) {
            auto found = async::RunSync(s.GetIssuesForUser(1, repo, year, quarter, Paging{page, 40}));
            if (!found) {
              add(found);
              // Without this a lasting failure would never reach an empty page, and the loop would
              // not end.
              break;
            }
            all.push_back({{"count", found->Count}, {"items", found->Items}});
            if (found->Items.empty()) break;
          }
        }
      }
    }
    // The text keeps the order of rows, so a changed order counts as a difference just as a
    // changed value does.
    return all.dump();
  }

  // Asks the planner which index it picks for each table of the year span query. A failing EXPLAIN
  // returns its error text, which then appears in the message of the failed check.
  static std::string KeyOfYearSpan() {
    const auto stmt = repository::ReportRepo::YearSpanStatement(1);
    auto rows = db->Pool().Query("EXPLAIN " + stmt.text, stmt.params);
    if (!rows) return rows.error().Text();
    std::string keys;
    for (const sql::Row& row : *rows) {
      // Counted from 0, column 5 of EXPLAIN is "key", the index actually chosen, after
      // "possible_keys". It is NULL when none is used, which is written as "-".
      auto key = row.Get<std::optional<std::string>>(5);
      keys += (key && *key ? **key : std::string("-")) + " ";
    }
    return keys;
  }

  static inline testsupport::SuiteDatabase db;
};

TEST_F(TrackerIndexesTest, ReportsAreTheSameWithTheIndexes) {
  const std::string without = Reports();
  // Two readings made up only of errors or empty reports would be equal as well, so the comparison
  // means something only if issue rows are present.
  ASSERT_NE(without.find("Issue "), std::string::npos) << "the fixture produced no issue rows";
  ASSERT_TRUE(db.ApplySourceFile("db/tracker_indexes.sql")) << db.Problem();
  // The second run must succeed although the indexes already exist.
  ASSERT_TRUE(db.ApplySourceFile("db/tracker_indexes.sql")) << db.Problem();
  // Refreshes the table statistics, so that the planner chooses with figures that match the loaded
  // rows.
  ASSERT_TRUE(db.Exec("ANALYZE TABLE tracked_time, issue, customer_repo_accesses")) << db.Problem();
  // The file is of use only when the planner takes it.
  EXPECT_NE(KeyOfYearSpan().find("idx_tracked_time_issue_created_report"), std::string::npos) << KeyOfYearSpan();
  EXPECT_EQ(Reports(), without);
}

}  // namespace
