// The demo data loads twice without change, its customer can sign in with the password named in
// its first line, and the reports over it show what the demo promises.

#include "service/repoService/service.h"
#include "utils/responseErrors/response_errors.h"

#include "support/paths.h"
#include "support/test_database.h"

#include <async/run_sync.h>
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Applies the demo SQL file to a fresh test database twice, then checks what a user of the demo
// would meet. The passwords are read from the file's own first two lines and hashed again against
// the stored hashes, so the text and the data cannot drift apart unnoticed. The customer's test
// goes on through the repository service, using the id read from the customer's row, to the
// reports and to a repository that must be refused. The administrator's test ends with an empty
// repository list. Each test loads its own database, so neither depends on the other having run.
std::string DemoPath() { return testsupport::SourceDir() + "/db/seed/demo.sql"; }

// Loading twice proves the file can be applied to a database that already has it.
void LoadDemoTwice(testsupport::TestDatabase& db) {
  // ASSERT_TRUE leaves only this function, not the test that called it. Callers therefore wrap the
  // call in ASSERT_NO_FATAL_FAILURE, or they would go on with a half-loaded database.
  for (int run = 0; run < 2; ++run) {
    auto loaded = db.ApplySqlFile(DemoPath());
    ASSERT_TRUE(loaded) << "run " << run << ": " << loaded.error().Text();
  }
}

// The password that line `number` (from 1) of the demo file names after `prefix`.
std::string NamedPassword(int number, const std::string& prefix) {
  std::ifstream file(DemoPath());
  std::string line;
  for (int i = 0; i < number; ++i) std::getline(file, line);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  return line.starts_with(prefix) ? line.substr(prefix.size()) : std::string();
}

// crypt_r takes the method, cost and salt from the front of the stored hash, so hashing the right
// password gives back the identical string. A failure shows as null or as a string that is no
// valid hash, and neither counts as a match.
bool HashMatches(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* again = crypt_r(password.c_str(), hash.c_str(), &data);
  return again != nullptr && std::string(again) == hash;
}

TEST(DemoSeed, LoadsRepeatablyAndGivesTheDemoCustomerTwoRepositories) {
  std::unique_ptr<testsupport::TestDatabase> db;
  KELVRA_TEST_DATABASE_OR_SKIP(db);
  ASSERT_NO_FATAL_FAILURE(LoadDemoTwice(*db));
  const std::string password = NamedPassword(1, "-- demo password: ");

  // The deletion state is selected as a column rather than filtered on, so a deleted customer
  // fails the check of `live` instead of looking like a missing row.
  auto customer = db->Pool().QueryRow(
      "SELECT id, password, is_active, email_verified, deleted_at IS NULL FROM kelvra_customers WHERE email = ?",
      {"demo@kelvra.test"});
  ASSERT_TRUE(customer) << customer.error().Text();
  std::uint64_t id = 0;
  std::string hash;
  bool active = false, verified = false, live = false;
  ASSERT_TRUE(customer->Scan(id, hash, active, verified, live));
  EXPECT_TRUE(active && verified && live);
  // The prefix stands for bcrypt with cost 10.
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
  EXPECT_TRUE(HashMatches(password, hash)) << "the hash is not that of the password in the first line";

  auto count = db->Pool().QueryRow("SELECT COUNT(*) FROM tracked_time");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get<std::int64_t>(0).value_or(0), 240) << "a second load must not add rows";

  const auto s = service::repoService::New(db::RepoHandle(db->Shared()));
  auto repos = async::RunSync(s.GetRepositoriesForUser(id));
  ASSERT_TRUE(repos) << repos.error().Text();
  // The order of the ids is not part of what is checked, so they are sorted before the comparison.
  std::sort(repos->begin(), repos->end());
  EXPECT_EQ(*repos, (std::vector<std::uint64_t>{9001, 9002}));

  auto years = async::RunSync(s.GetYearsForUser(id, 9001));
  ASSERT_TRUE(years) << years.error().Text();
  EXPECT_EQ(*years, (std::vector<std::uint64_t>{2022, 2023, 2024, 2025}));
  // 2023 is among the years listed above although each of its quarters must show zero time: a
  // quiet year stays visible.
  auto quiet = async::RunSync(s.GetQuartersForUser(id, 9001, 2023));
  ASSERT_TRUE(quiet) << quiet.error().Text();
  for (const auto& q : *quiet) EXPECT_EQ(q.Time, 0) << q.Quarter;
  auto busy = async::RunSync(s.GetQuartersForUser(id, 9002, 2024));
  ASSERT_TRUE(busy) << busy.error().Text();
  // Starts at index 1: the first quarter is left out, and only the second to fourth must have
  // time.
  for (std::size_t q = 1; q < 4; ++q) EXPECT_GT((*busy)[q].Time, 0) << (*busy)[q].Quarter;

  auto page = async::RunSync(s.GetIssuesForUser(id, 9001, 2022, 2, {1, 5}));
  ASSERT_TRUE(page) << page.error().Text();
  // The page holds the five items asked for, while Count is the total over all pages and must be
  // larger.
  EXPECT_EQ(page->Items.size(), 5u);
  EXPECT_GT(page->Count, 5u) << "the demo should need more than one page";

  // 9003 is not among the customer's two repositories, so the call has to fail with
  // ErrInvalidRepoID and not answer with an empty list.
  auto refused = async::RunSync(s.GetYearsForUser(id, 9003));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), utils::responseErrors::ErrInvalidRepoID));
}

// The second line names the administrator's password: it signs in as an active, verified admin
// that has no grants of its own.
TEST(DemoSeed, HasAnAdministratorWithThePasswordOfTheSecondLine) {
  std::unique_ptr<testsupport::TestDatabase> db;
  KELVRA_TEST_DATABASE_OR_SKIP(db);
  ASSERT_NO_FATAL_FAILURE(LoadDemoTwice(*db));
  const std::string password = NamedPassword(2, "-- demo admin password: ");

  // Query instead of QueryRow, so that the number of rows can be checked and a duplicate
  // administrator shows up.
  auto admin = db->Pool().Query(
      "SELECT id, password, role, is_active, email_verified FROM kelvra_customers WHERE email = ? AND deleted_at IS "
      "NULL",
      {"admin@kelvra.test"});
  ASSERT_TRUE(admin) << admin.error().Text();
  ASSERT_EQ(admin->size(), 1u) << "a second load must not add a row";
  std::uint64_t id = 0;
  std::string hash, role;
  bool active = false, verified = false;
  ASSERT_TRUE((*admin)[0].Scan(id, hash, role, active, verified));
  EXPECT_EQ(role, "admin");
  EXPECT_TRUE(active && verified);
  EXPECT_TRUE(HashMatches(password, hash)) << "the hash is not that of the password in the second line";

  // The admin role alone adds nothing to this list; the call still succeeds, with no repositories
  // in it.
  auto repos = async::RunSync(service::repoService::New(db::RepoHandle(db->Shared())).GetRepositoriesForUser(id));
  ASSERT_TRUE(repos) << repos.error().Text();
  EXPECT_TRUE(repos->empty());
}

}  // namespace
