// The language and translation queries against a real database.

#include "repository/langs_repo.h"
#include "db/mariadb.h"

#include "support/suite_database.h"

#include <async/run_sync.h>
#include <sql/errors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;

// Languages: 1 English (default, active), 2 Polski (default too: the lower id wins), 3 Deutsch
// (inactive), 4 Français (deleted, default, iso "en" as well).
constexpr const char* kLanguages =
    "INSERT INTO kelvra_language (id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format,"
    " date_format_short, rtl, is_default, active, flag) VALUES"
    " (1, '2024-05-06 14:03:27.125', NULL, NULL, 'English', 'en', 'en-GB', 'DD/MM/YYYY', 'DD/MM', 0, 1, 1, 'gb'),"
    " (2, '2024-05-06 14:03:27.000', '2024-06-01 08:00:00.500', NULL, 'Polski', 'pl', 'pl-PL', 'DD.MM.YYYY',"
    "  'DD.MM', 0, 1, 1, 'pl'),"
    " (3, '2024-05-06 14:03:27.000', NULL, NULL, 'Deutsch', 'de', 'de-DE', 'DD.MM.YYYY', 'DD.MM', 1, 0, 0, 'de'),"
    " (4, '2024-05-06 14:03:27.000', NULL, '2024-07-01 00:00:00.000', 'Francais', 'en', 'fr-FR', 'DD/MM/YYYY',"
    "  'DD/MM', 0, 1, 1, 'fr')";

// The tests share one database and its rows. A test that changes a row has to put it back, or the
// tests after it read different data.
class LangsRepoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The && chain stops at the first step that fails, and its result is dropped here. SetUp then
    // looks at the database before each test.
    db.Open() && db.Exec(kLanguages) &&
        db.Exec("INSERT INTO kelvra_scopes (id, name) VALUES (1, 'Backend'), (2, 'Frontend')") &&
        db.Exec("INSERT INTO kelvra_components (id, name) VALUES (1, 'be'), (2, 'error')") &&
        db.Exec(
            "INSERT INTO kelvra_translations (lang_id, scope_id, component_id, `key`, data) VALUES"
            " (2, 1, 1, 'message_ok', 'Dobrze'),"
            " (1, 1, 2, 'err_x', NULL),"
            " (1, 1, 1, 'message_ok', 'Fine'),"
            " (4, 2, 1, 'hello', 'Bonjour'),"
            " (3, 1, 1, 'message_ok', ?)",
            {std::string("Gut \xC3\xBC")});
  }
  static void TearDownTestSuite() { db.Close(); }

  void SetUp() override { KELVRA_SUITE_DATABASE_OR_SKIP(db); }
  // Clears the process-wide handle, so a test that installed one does not pass it on to the next.
  void TearDown() override { db::SetForTesting(nullptr); }

  // Binds the repository to the suite's pool directly, so these tests do not depend on the
  // process-wide handle.
  repository::LangsRepo Repo() { return repository::LangsRepo(db::RepoHandle(db->Pool())); }

  // Keeps the order of the input, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::uint64_t> Ids(const std::vector<model::Language>& langs) {
    std::vector<std::uint64_t> ids;
    for (const auto& l : langs) ids.push_back(l.ID);
    return ids;
  }

  static inline testsupport::SuiteDatabase db;
};

TEST_F(LangsRepoTest, ActiveLeavesOutInactiveAndDeletedLowestIdFirst) {
  // Language 3 drops out because active is 0. Language 4 has active set to 1 and drops out only
  // because deleted_at is filled.
  auto active = async::RunSync(Repo().GetActive());
  ASSERT_TRUE(active) << active.error().Text();
  EXPECT_EQ(Ids(*active), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(LangsRepoTest, EveryColumnReachesTheView) {
  auto lang = async::RunSync(Repo().GetById(2));
  ASSERT_TRUE(lang) << lang.error().Text();
  // The database holds local wall-clock times; the pool reads them back as the same instant.
  const auto localNoon = sys_days{year{2024} / 5 / 6} + hours{14} + minutes{3} + seconds{27};
  // The probe reads 14:03:27 as if it were UTC, which is close enough to learn the zone's offset
  // for that day.
  std::tm tm{};
  const std::time_t probe = system_clock::to_time_t(localNoon);
  localtime_r(&probe, &tm);
  // tm_gmtoff is the number of seconds east of UTC, so subtracting it turns the wall-clock time
  // into the instant. In a zone at UTC+2 that is 7200 seconds, giving 12:03:27 UTC.
  const auto created = localNoon - seconds{tm.tm_gmtoff};
  EXPECT_EQ(lang->CreatedAt, created);
  ASSERT_TRUE(lang->UpdatedAt);
  EXPECT_FALSE(lang->DeletedAt);
  EXPECT_EQ(lang->Name, "Polski");
  EXPECT_EQ(lang->ISOCode, "pl");
  EXPECT_EQ(lang->LangCode, "pl-PL");
  EXPECT_EQ(lang->DateFormat, "DD.MM.YYYY");
  EXPECT_EQ(lang->DateFormatShort, "DD.MM");
  EXPECT_FALSE(lang->RTL);
  EXPECT_TRUE(lang->IsDefault);
  EXPECT_TRUE(lang->Active);
  EXPECT_EQ(lang->Flag, "pl");

  auto english = async::RunSync(Repo().GetById(1));
  ASSERT_TRUE(english);
  // The two rows differ only by .125 in the seed, so milliseconds must survive the read. Taking
  // the difference keeps the time zone out of it.
  EXPECT_EQ(english->CreatedAt - created, milliseconds{125});
  EXPECT_FALSE(english->UpdatedAt);

  auto german = async::RunSync(Repo().GetById(3));
  ASSERT_TRUE(german);
  // Deutsch has rtl 1 and active 0, the reverse of Polski, so a flag that is fixed or read from
  // the wrong column cannot satisfy both checks.
  EXPECT_TRUE(german->RTL);
  EXPECT_FALSE(german->Active);
}

TEST_F(LangsRepoTest, SingleLanguageQueries) {
  // The queries run while the table below is being built, and got holds their finished results.
  // The loop only compares.
  struct Case {
    const char* what;
    errors::Result<model::Language> got;
    std::uint64_t wantId;  // 0: not found
  };
  repository::LangsRepo repo = Repo();
  Case cases[] = {
      {"default: lower id of two, deleted one ignored", async::RunSync(repo.GetDefault()), 1},
      {"by id, active", async::RunSync(repo.GetById(1)), 1},
      {"by id, inactive", async::RunSync(repo.GetById(3)), 3},
      {"by id, deleted", async::RunSync(repo.GetById(4)), 0},
      {"by id, unknown", async::RunSync(repo.GetById(99)), 0},
      {"by code: deleted row with the same code skipped", async::RunSync(repo.GetByISOCode("en")), 1},
      {"by code, inactive", async::RunSync(repo.GetByISOCode("de")), 3},
      {"by code, column collation ignores case", async::RunSync(repo.GetByISOCode("PL")), 2},
      {"by code, unknown", async::RunSync(repo.GetByISOCode("xx")), 0},
      {"by code, quote in the value is only data", async::RunSync(repo.GetByISOCode("' OR '1'='1")), 0},
  };
  for (Case& c : cases) {
    // The seeded ids start at 1, so 0 is free to mean that no row is expected.
    if (c.wantId == 0) {
      ASSERT_FALSE(c.got) << c.what;
      // A failed statement would also leave got without a value, so the kind of error is checked
      // as well.
      EXPECT_TRUE(errors::Is(c.got.error(), sql::ErrNoRows)) << c.what << ": " << c.got.error().Text();
    } else {
      ASSERT_TRUE(c.got) << c.what << ": " << c.got.error().Text();
      EXPECT_EQ(c.got->ID, c.wantId) << c.what;
    }
  }
}

TEST_F(LangsRepoTest, DefaultSkipsDeletedAndInactiveDefaultIsStillFound) {
  auto& pool = db->Pool();
  // Both queries run and the flags are restored before either result is checked. A wrong result
  // therefore does not leave changed defaults behind for the other tests.
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET is_default = 0 WHERE id IN (1, 2)"));
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET is_default = 1 WHERE id = 3"));
  // Language 3 has active 0 and is the one undeleted default at this point, so finding it shows
  // that GetDefault does not look at active.
  auto inactiveDefault = async::RunSync(Repo().GetDefault());
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET is_default = 0 WHERE id = 3"));
  auto none = async::RunSync(Repo().GetDefault());
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET is_default = 1 WHERE id IN (1, 2)"));

  ASSERT_TRUE(inactiveDefault) << inactiveDefault.error().Text();
  EXPECT_EQ(inactiveDefault->ID, 3u);
  ASSERT_FALSE(none);  // only the deleted language 4 is still marked default
  EXPECT_TRUE(errors::Is(none.error(), sql::ErrNoRows));
}

TEST_F(LangsRepoTest, NoActiveLanguageIsAnEmptyList) {
  auto& pool = db->Pool();
  // Languages 1 and 2 are enough: 3 is already inactive and 4 is deleted.
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET active = 0 WHERE id IN (1, 2)"));
  auto active = async::RunSync(Repo().GetActive());
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET active = 1 WHERE id IN (1, 2)"));
  ASSERT_TRUE(active) << active.error().Text();
  // A list without rows is a success with an empty vector, unlike the single-language queries,
  // which answer ErrNoRows.
  EXPECT_TRUE(active->empty());
}

TEST_F(LangsRepoTest, AllTranslationsWithRelatedRecords) {
  auto all = async::RunSync(Repo().GetAllTranslations());
  ASSERT_TRUE(all) << all.error().Text();
  // Stops the test here on a wrong count, because the fixed indexes below would otherwise read
  // past the end.
  ASSERT_EQ(all->size(), 5u);
  // Primary-key order: (lang, scope, component, key).
  const model::Translation& fine = (*all)[0];
  EXPECT_EQ(fine.LangID, 1u);
  EXPECT_EQ(fine.Key, "message_ok");
  EXPECT_EQ(fine.Data, "Fine");
  ASSERT_TRUE(fine.Language);
  EXPECT_EQ(fine.Language->ID, 1u);
  EXPECT_EQ(fine.Language->Name, "English");
  EXPECT_EQ(fine.Scope, (model::Scope{1, "Backend"}));
  EXPECT_EQ(fine.Component, (model::Component{1, "be"}));

  // Same language and scope as the first row, but component 2, so it sorts second even though
  // "err_x" comes before "message_ok" by name.
  const model::Translation& nullData = (*all)[1];
  EXPECT_EQ(nullData.Key, "err_x");
  // SQL NULL arrives as an absent value, not as an empty string.
  EXPECT_FALSE(nullData.Data);
  EXPECT_EQ(nullData.Component, (model::Component{2, "error"}));

  const model::Translation& german = (*all)[3];
  EXPECT_EQ(german.LangID, 3u);
  // These are the two UTF-8 bytes of ü. The seed passed them as a bound parameter, so this covers
  // the way in and the way out.
  EXPECT_EQ(german.Data, "Gut \xC3\xBC");
  ASSERT_TRUE(german.Language);  // inactive languages are loaded
  EXPECT_FALSE(german.Language->Active);

  const model::Translation& deleted = (*all)[4];
  EXPECT_EQ(deleted.LangID, 4u);
  EXPECT_FALSE(deleted.Language);  // the row stays, its deleted language does not load
  EXPECT_EQ(deleted.Scope, (model::Scope{2, "Frontend"}));
  EXPECT_EQ(deleted.Data, "Bonjour");
}

TEST_F(LangsRepoTest, ProcessHandleIsUsedAndItsAbsenceIsAnError) {
  // Built without a handle, this repository looks up the process-wide one at each call. The same
  // object therefore fails while none is set and works once one is installed.
  repository::LangsRepo processWide;
  db::SetForTesting(nullptr);
  auto noDb = async::RunSync(processWide.GetActive());
  ASSERT_FALSE(noDb);
  EXPECT_TRUE(errors::Is(noDb.error(), db::ErrNoDatabase));
  EXPECT_FALSE(async::RunSync(processWide.GetAllTranslations()));
  EXPECT_FALSE(async::RunSync(processWide.GetDefault()));
  EXPECT_FALSE(async::RunSync(processWide.GetByISOCode("en")));
  EXPECT_FALSE(async::RunSync(processWide.GetById(1)));

  db::SetForTesting(db->Shared());
  auto viaHandle = async::RunSync(processWide.GetById(2));
  ASSERT_TRUE(viaHandle) << viaHandle.error().Text();
  EXPECT_EQ(viaHandle->Name, "Polski");
}

TEST_F(LangsRepoTest, DatabaseErrorsAreReturned) {
  std::unique_ptr<testsupport::TestDatabase> scratch;
  KELVRA_TEST_DATABASE_OR_SKIP(scratch);
  // This shared pointer keeps the pool alive after the test database is dropped, so the statements
  // below reach the server and fail there.
  std::shared_ptr<sql::Pool> pool = scratch->Shared();
  scratch.reset();  // drops the database under the pool

  const repository::LangsRepo repo{db::RepoHandle(*pool)};
  auto active = async::RunSync(repo.GetActive());
  ASSERT_FALSE(active);
  // ErrNoRows here would let a caller mistake a broken database for missing data.
  EXPECT_FALSE(errors::Is(active.error(), sql::ErrNoRows));
  EXPECT_FALSE(async::RunSync(repo.GetAllTranslations()));
  auto byId = async::RunSync(repo.GetById(1));
  ASSERT_FALSE(byId);
  EXPECT_FALSE(errors::Is(byId.error(), sql::ErrNoRows)) << "a failed statement is not 'not found'";
}

}  // namespace
