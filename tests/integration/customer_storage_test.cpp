// The storage rules of the account tables against a real database: defaults on insert, soft
// deletion, lowest id first, exact e-mail matching, updates that write only their own columns,
// the tables the server creates, and the sweeps of expired sign-ins.

#include "repository/admin_repo.h"
#include "repository/auth_event_repo.h"
#include "repository/customer_repo.h"
#include "repository/guess_counter_repo.h"
#include "repository/refresh_token_repo.h"
#include "repository/session_repo.h"

#include "support/test_database.h"

#include <async/run_sync.h>
#include <sql/database.h>
#include <sql/errors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::system_clock;

// Runs the account repositories against a real database and compares what they return with what
// the tables hold. Each test starts from the database that SetUp places in db_, adds rows through
// Insert, and uses Exec to force states such as a deletion or a stored token without relying on
// the repository methods being checked. Results are then read back through a repository, through
// plain SQL on the pool, or both. The later tests build the token, session, counter and audit
// repositories over the same handle, or over a second database without the schema, to check what
// Migrate creates.
class CustomerStorage : public ::testing::Test {
 protected:
  void SetUp() override { KELVRA_TEST_DATABASE_OR_SKIP(db_); }

  // Sets only the address, so everything else in the returned record is what Create filled in. It
  // returns a value, and gtest's fatal assertions work only in void functions, so a failed insert
  // is recorded and the test goes on with the record as it stands.
  model::Customer Insert(const std::string& email) {
    model::Customer c;
    c.Email = email;
    auto r = async::RunSync(Repo().Create(c));
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return c;
  }
  // Builds a new repository over the shared handle on each call, so nothing can pass from one call
  // to the next inside the repository object; what a later call sees has to come from the
  // database.
  repository::CustomerRepo Repo() const { return repository::CustomerRepo(db::RepoHandle(db_->Shared())); }
  void Exec(const std::string& sqlText, const sql::Params& params) {
    auto r = db_->Pool().Exec(sqlText, params);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(CustomerStorage, InsertAppliesColumnDefaultsAndTheRecordTakesThem) {
  model::Customer c;
  c.Email = "defaults@x.test";
  // The column default wins over this value: false goes in, the row gets TRUE, and Create writes
  // TRUE back into the record, as the check on c.IsActive shows. A caller cannot create an
  // inactive customer by clearing the field first.
  c.IsActive = false;
  ASSERT_TRUE(async::RunSync(Repo().Create(c)));
  EXPECT_NE(c.ID, 0u);
  EXPECT_EQ(c.Role, "user");
  EXPECT_EQ(c.Provider, "local");
  EXPECT_TRUE(c.IsActive);
  EXPECT_FALSE(c.EmailVerified);
  EXPECT_EQ(c.Lang, "en");
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
  // Catches a time left at the epoch or shifted back by a time zone: a stamp one hour behind gives
  // a difference of 60 minutes and fails.
  EXPECT_LE(Clock::now() - c.CreatedAt, std::chrono::minutes(5));

  const auto row = db_->Pool().QueryRow(
      "SELECT role, provider, is_active, email_verified, lang, created_at, deleted_at FROM kelvra_customers "
      "WHERE id = ?",
      {c.ID});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>("role").value(), "user");
  EXPECT_EQ(row->Get<std::string>("provider").value(), "local");
  EXPECT_TRUE(row->Get<bool>("is_active").value());
  EXPECT_FALSE(row->Get<bool>("email_verified").value());
  EXPECT_EQ(row->Get<std::string>("lang").value(), "en");
  // Exact equality holds only if Create leaves in the record the time as the column stores it; a
  // finer remainder kept in memory would make the two differ.
  EXPECT_EQ(row->Get<Clock::time_point>("created_at").value(), c.CreatedAt);
  // The outer value() takes the result of reading the column, and the inner optional stands for
  // NULL, so this tells a column that is NULL from one that could not be read.
  EXPECT_FALSE(row->Get<std::optional<Clock::time_point>>("deleted_at").value().has_value());

  // The stored record reads back as the one in memory.
  const auto back = async::RunSync(Repo().ByID(c.ID));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Given values are kept.
  model::Customer given;
  given.Email = "given@x.test";
  given.Role = "admin";
  given.Provider = "google";
  given.Lang = "pl";
  given.EmailVerified = true;
  ASSERT_TRUE(async::RunSync(Repo().Create(given)));
  const auto g = async::RunSync(Repo().ByID(given.ID));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Role, "admin");
  EXPECT_EQ(g->Provider, "google");
  EXPECT_EQ(g->Lang, "pl");
  EXPECT_TRUE(g->EmailVerified);
}

TEST_F(CustomerStorage, SoftDeletedRowKeepsItsEmailButIsFoundByNoLookup) {
  auto c = Insert("gone@x.test");
  // Gives the row a key for every lookup tried below. Without these values the token and provider
  // lookups would miss anyway and prove nothing about deleted_at.
  Exec(
      "UPDATE kelvra_customers SET provider = 'google', provider_id = 'g-gone', email_verification_token = ?, "
      "password_reset_token = ? WHERE id = ?",
      {std::string(64, 'a'), std::string(64, 'b'), c.ID});
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {c.ID}));

  for (const auto& found : {async::RunSync(Repo().ByID(c.ID)), async::RunSync(Repo().FirstByEmail("gone@x.test")),
                            async::RunSync(Repo().FirstByEmailVerificationToken(std::string(64, 'a'))),
                            async::RunSync(Repo().FirstByPasswordResetToken(std::string(64, 'b'))),
                            async::RunSync(Repo().FirstByProvider("google", "g-gone"))}) {
    ASSERT_FALSE(found);
    // A broken statement or a lost connection would also leave found empty, so the error has to be
    // the one for no rows.
    EXPECT_TRUE(errors::Is(found.error(), sql::ErrNoRows)) << found.error().Text();
  }

  model::Customer again;
  again.Email = "gone@x.test";
  const auto dup = async::RunSync(Repo().Create(again));
  ASSERT_FALSE(dup);
  // The unique index on the address counts deleted rows too, so a deleted customer's address
  // cannot be registered again, and the caller can tell this case from other failures by
  // ErrDuplicateKey.
  EXPECT_TRUE(errors::Is(dup.error(), sql::ErrDuplicateKey)) << dup.error().Text();

  // Only the lookup for a taken address still sees it.
  const auto taken = async::RunSync(Repo().FirstByEmailEvenDeleted("gone@x.test"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ID, c.ID);
  EXPECT_TRUE(taken->DeletedAt.has_value());

  // No update touches the deleted row.
  async::RunSync(Repo().RecordLogin(c.ID, Clock::now()));
  async::RunSync(Repo().SetAvatarURL(c.ID, "https://pic.example/x"));
  // Matching no row is not an error here: the call succeeds and changes nothing, which the
  // unchanged provider_id below confirms. The two Consume calls that follow do report it, as a
  // successful result holding false, even though they are given the very tokens stored in the row.
  EXPECT_TRUE(async::RunSync(Repo().LinkGoogle(c.ID, "g-new", "", true)));
  EXPECT_FALSE(async::RunSync(Repo().ConsumeVerificationToken(c.ID, std::string(64, 'a'))).value());
  EXPECT_FALSE(async::RunSync(Repo().ConsumeResetToken(c.ID, std::string(64, 'b'), "hash")).value());
  const auto row = db_->Pool().QueryRow(
      "SELECT deleted_at IS NOT NULL, last_login_at IS NULL, provider_id, password_reset_token FROM kelvra_customers "
      "WHERE id = ?",
      {c.ID});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(row->Get<std::string>(2).value(), "g-gone");
  EXPECT_EQ(row->Get<std::string>(3).value(), std::string(64, 'b'));
}

TEST_F(CustomerStorage, LookupsTakeTheLowestMatchingID) {
  const std::string digest(64, 'c');
  auto a = Insert("low1@x.test");
  auto b = Insert("low2@x.test");
  auto d = Insert("low3@x.test");
  // The highest id first, so insertion order does not decide.
  for (auto* c : {&d, &a, &b}) {
    Exec(
        "UPDATE kelvra_customers SET password_reset_token = ?, provider = 'google', provider_id = 'same' "
        "WHERE id = ?",
        {digest, c->ID});
  }
  // Deleting the lowest of the three makes the middle one the right answer. With ids a < b < d, a
  // lookup that took the lowest id first and checked deletion afterwards would find a and return
  // nothing; one that ignored the order could return d.
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {a.ID}));
  const auto byToken = async::RunSync(Repo().FirstByPasswordResetToken(digest));
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->ID, b.ID);
  const auto byProvider = async::RunSync(Repo().FirstByProvider("google", "same"));
  ASSERT_TRUE(byProvider);
  EXPECT_EQ(byProvider->ID, b.ID);
}

// Each update writes its own columns and updated_at; what another writer changed meanwhile in
// any other column stays.
TEST_F(CustomerStorage, UpdatesWriteOnlyTheirOwnColumns) {
  // Kept as it was at insertion; the last checks compare its CreatedAt and UpdatedAt with the row
  // after all the updates.
  const auto c = Insert("columns@x.test");
  const std::string verification(64, 'v'), reset(64, 'r');
  Exec("UPDATE kelvra_customers SET email_verification_token = ?, is_active = TRUE WHERE id = ?", {verification, c.ID});
  // The other writer: a deactivation and a name change that none of the updates must undo.
  Exec("UPDATE kelvra_customers SET is_active = FALSE, first_name = 'Other' WHERE id = ?", {c.ID});
  // Stored times count in milliseconds. Without the pause the insert and the updates could fall in
  // the same millisecond, and the check that UpdatedAt has grown would fail now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // An hour ahead rather than the present, so that finding it in LastLoginAt proves the passed
  // time was stored and not the clock's. It also serves as the expiry of the reset tokens.
  const auto soon = Clock::now() + std::chrono::hours(1);
  async::RunSync(Repo().RecordLogin(c.ID, soon));
  async::RunSync(Repo().SetAvatarURL(c.ID, "https://pic.example/a"));
  // The token no longer matches: nothing changes.
  EXPECT_FALSE(async::RunSync(Repo().ConsumeVerificationToken(c.ID, std::string(64, 'x'))).value());
  EXPECT_TRUE(async::RunSync(Repo().ConsumeVerificationToken(c.ID, verification)).value());
  // Used up: a second use changes nothing.
  EXPECT_FALSE(async::RunSync(Repo().ConsumeVerificationToken(c.ID, verification)).value());
  // Refused for an inactive account.
  EXPECT_FALSE(async::RunSync(Repo().StoreResetToken(c.ID, reset, soon, Clock::now(), Clock::now())).value());
  // Only is_active changes between the refused call above and the accepted one below, so the
  // refusal can have come from nothing else.
  Exec("UPDATE kelvra_customers SET is_active = TRUE WHERE id = ?", {c.ID});
  // The last argument acts as a cutoff: an earlier request newer than it blocks the new one. No
  // request is stored yet, so this one passes and is recorded. The next call sets the cutoff an
  // hour back, and the request recorded a moment ago is newer than that.
  EXPECT_TRUE(async::RunSync(Repo().StoreResetToken(c.ID, reset, soon, Clock::now(), Clock::now())).value());
  // A second request within the interval is refused by the statement itself.
  EXPECT_FALSE(async::RunSync(Repo().StoreResetToken(c.ID, std::string(64, 's'), soon, Clock::now(),
                                                     Clock::now() - std::chrono::hours(1)))
                   .value());
  // The first digest still works, which shows that the refused second request did not replace it
  // with its own.
  EXPECT_TRUE(async::RunSync(Repo().ConsumeResetToken(c.ID, reset, "new-hash")).value());
  EXPECT_FALSE(async::RunSync(Repo().ConsumeResetToken(c.ID, reset, "other-hash")).value());

  const auto back = async::RunSync(Repo().ByID(c.ID));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FirstName, "Other");
  // This TRUE comes from the reactivation above. That the login, avatar and verification updates
  // left the deactivation alone was shown earlier, when StoreResetToken was still refused after
  // them.
  EXPECT_TRUE(back->IsActive);
  EXPECT_TRUE(back->EmailVerified);
  EXPECT_EQ(back->EmailVerificationToken, "");
  EXPECT_FALSE(back->EmailVerificationExpires.has_value());
  EXPECT_EQ(back->Password, "new-hash");
  EXPECT_EQ(back->PasswordResetToken, "");
  EXPECT_FALSE(back->PasswordResetExpires.has_value());
  EXPECT_TRUE(back->LastPasswordResetRequest.has_value());
  // The time is cut to milliseconds, not rounded: 12:00:00.1237 is kept as .123. MySQL rounds
  // surplus digits by default, which would give .124, so the cut has to happen before the value
  // reaches the server.
  EXPECT_EQ(back->LastLoginAt, std::chrono::floor<std::chrono::milliseconds>(soon));
  EXPECT_EQ(back->AvatarURL, "https://pic.example/a");
  EXPECT_GT(back->UpdatedAt, c.UpdatedAt);
  EXPECT_EQ(back->CreatedAt, c.CreatedAt);
}

// An address identifies a customer byte for byte: no case, accent or trailing-blank folding, and
// the unique index keeps such variants apart.
TEST_F(CustomerStorage, EmailLookupsAreExact) {
  // The variants below differ from this address by upper case, by a trailing blank and by an
  // accented first letter, each of which a folding collation could treat as equal.
  const auto plain = Insert("exact@x.test");
  for (const std::string& variant :
       {std::string("EXACT@x.test"), std::string("exact@x.test "), std::string("\xc3\xa9xact@x.test")}) {
    const auto found = async::RunSync(Repo().FirstByEmail(variant));
    EXPECT_FALSE(found) << variant;
    EXPECT_FALSE(async::RunSync(Repo().FirstByEmailEvenDeleted(variant))) << variant;
  }
  ASSERT_TRUE(async::RunSync(Repo().FirstByEmail("exact@x.test")));
  EXPECT_EQ(async::RunSync(Repo().FirstByEmail("exact@x.test"))->ID, plain.ID);
  // The insert succeeds only because the unique index compares bytes; under an accent-folding
  // collation it would be a duplicate of the plain address. The escape \xa9 ends before the x,
  // which is no hex digit; a letter from a to f in that place would be read as part of it.
  const auto accented = Insert("\xc3\xa9xact@x.test");
  EXPECT_NE(accented.ID, 0u);
  EXPECT_NE(accented.ID, plain.ID);
}

// A repository over a null handle has to report an error from its calls instead of using the
// missing database.
TEST_F(CustomerStorage, WithoutDatabaseEveryCallFails) {
  const repository::CustomerRepo none(db::RepoHandle(nullptr));
  model::Customer c;
  c.Email = "x@x.test";
  EXPECT_FALSE(async::RunSync(none.Create(c)));
  // Tests the result itself, not the bool inside it: a successful answer of false would fail this
  // check. A missing database must not look like a token that did not match.
  EXPECT_FALSE(async::RunSync(none.ConsumeResetToken(1, "x", "y")));
  EXPECT_FALSE(async::RunSync(none.ByID(1)));
  EXPECT_FALSE(async::RunSync(none.FirstByEmail("x@x.test")));
  const repository::RefreshTokenRepo tokens(db::RepoHandle(nullptr));
  EXPECT_FALSE(async::RunSync(tokens.Migrate()));
  EXPECT_FALSE(async::RunSync(tokens.FirstByHash("x")));
  EXPECT_FALSE(async::RunSync(tokens.DeleteByCustomer(1)));
  EXPECT_FALSE(async::RunSync(tokens.MarkRotated(1, Clock::now())));
  const repository::SessionRepo sessions(db::RepoHandle(nullptr));
  EXPECT_FALSE(async::RunSync(sessions.Migrate()));
  EXPECT_FALSE(async::RunSync(sessions.ListLive(1, Clock::now())));
  EXPECT_FALSE(async::RunSync(sessions.DeleteByCustomer(1)));
}

TEST_F(CustomerStorage, RefreshTokenTableIsCreatedAndCompleted) {
  const repository::RefreshTokenRepo tokens(db::RepoHandle(db_->Shared()));
  ASSERT_TRUE(async::RunSync(tokens.Migrate()));
  ASSERT_TRUE(async::RunSync(tokens.Migrate())) << "runs again on an existing table";

  const auto indexes = db_->Pool().Query(
      "SELECT index_name, non_unique, column_name FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = 'kelvra_refresh_tokens' ORDER BY index_name");
  ASSERT_TRUE(indexes);
  bool uniqueHash = false;
  bool customerIndex = false;
  // Fields are read by position: 1 is non_unique, where 0 means a unique index, and 2 is the
  // column name. There is one row for each column of each index, so customer_id also counts as
  // part of a composite index.
  for (const auto& row : *indexes) {
    const auto column = row.Get<std::string>(2).value();
    if (column == "token_hash" && row.Get<std::int64_t>(1).value() == 0) uniqueHash = true;
    if (column == "customer_id") customerIndex = true;
  }
  EXPECT_TRUE(uniqueHash);
  EXPECT_TRUE(customerIndex);

  // A table from an older layout: missing a column and both indexes.
  ASSERT_TRUE(db_->Pool().Exec("DROP TABLE kelvra_refresh_tokens"));
  ASSERT_TRUE(db_->Pool().Exec(
      "CREATE TABLE kelvra_refresh_tokens (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "customer_id BIGINT UNSIGNED NOT NULL, token_hash VARCHAR(64) NOT NULL, expires_at DATETIME(3) NOT NULL)"));
  ASSERT_TRUE(async::RunSync(tokens.Migrate()));
  // The ID and the creation time start empty, and the comparison with the row read back uses the
  // record as Create left it. ExpiresAt starts out finer than the DATETIME(3) column can hold, so
  // that comparison also needs Create to leave the stored time in the record.
  model::RefreshToken t{.ID = 0,
                        .CustomerID = 9,
                        .TokenHash = std::string(64, 'd'),
                        .ExpiresAt = Clock::now() + std::chrono::hours(1),
                        .CreatedAt = {},
                        .SessionID = 0,
                        .RotatedAt = std::nullopt};
  ASSERT_TRUE(async::RunSync(tokens.Create(t)));
  EXPECT_NE(t.ID, 0u);
  model::RefreshToken same = t;
  const auto dup = async::RunSync(tokens.Create(same));
  ASSERT_FALSE(dup) << "the digest is unique";
  EXPECT_TRUE(errors::Is(dup.error(), sql::ErrDuplicateKey));
  const auto back = async::RunSync(tokens.FirstByHash(std::string(64, 'd')));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // Exactly one row goes, so the refused duplicate left nothing behind. The delete by hash that
  // follows finds no row and still succeeds, with a count of 0.
  EXPECT_EQ(async::RunSync(tokens.DeleteByCustomer(9)).value(), 1u);
  EXPECT_EQ(async::RunSync(tokens.DeleteByHash(std::string(64, 'd'))).value(), 0u);
}

// Each sign-in sweeps its customer's expired sessions and refresh tokens. The sweep must read only
// those: a sweep that locked the customer's live rows would wait for every request that holds one
// (another sign-in, a refresh), and the customer's sign-ins would queue behind each other. The
// tables are first laid out as earlier versions made them, indexed by customer alone.
TEST_F(CustomerStorage, SweepingExpiredRowsWaitsForNoLockOnLiveOnes) {
  const repository::SessionRepo sessions(db::RepoHandle(db_->Shared()));
  const repository::RefreshTokenRepo tokens(db::RepoHandle(db_->Shared()));
  // Collects the names of a table's indexes as a set, so neither their order nor the number of
  // columns in each matters. A failed query is recorded and gives an empty set.
  auto indexes = [this](const std::string& table) {
    std::set<std::string> names;
    auto rows = db_->Pool().Query(
        "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
        "AND table_name = ?",
        {table});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) names.insert(row.Get<std::string>(0).value());
    }
    return names;
  };
  // Taken before the tables are set back to the older layout, to serve as the expected result of
  // Migrate.
  const auto newSessions = indexes("kelvra_sessions");
  const auto newTokens = indexes("kelvra_refresh_tokens");
  ASSERT_TRUE(
      db_->Pool().Exec("ALTER TABLE kelvra_sessions DROP INDEX idx_kelvra_sessions_customer_expires, "
                       "ADD INDEX idx_kelvra_sessions_customer_id (customer_id)"));
  ASSERT_TRUE(
      db_->Pool().Exec("ALTER TABLE kelvra_refresh_tokens DROP INDEX idx_kelvra_refresh_tokens_customer_expires, "
                       "ADD INDEX idx_kelvra_refresh_tokens_customer_id (customer_id)"));
  ASSERT_TRUE(async::RunSync(sessions.Migrate()));
  ASSERT_TRUE(async::RunSync(tokens.Migrate()));
  // Comparing whole sets asks for two things: Migrate must add the composite index and also drop
  // the one on the customer alone. Leaving the old index beside the new one would fail.
  EXPECT_EQ(indexes("kelvra_sessions"), newSessions);
  EXPECT_EQ(indexes("kelvra_refresh_tokens"), newTokens);

  // The holder's statements below spell this id out as 41, so the two must change together.
  constexpr std::uint64_t kCustomer = 41;
  const auto now = Clock::now();
  // Two rows already expired and three still live, all measured from the same now that the sweep
  // is given, so the expected count does not depend on how long the test takes.
  for (int hours : {-2, -1, 1, 2, 3}) {
    model::AuthSession s;
    s.CustomerID = kCustomer;
    s.ExpiresAt = now + std::chrono::hours(hours);
    ASSERT_TRUE(async::RunSync(sessions.Create(s)));
    model::RefreshToken t;
    t.CustomerID = kCustomer;
    // Fills the digest to 64 characters with a last one that differs for each row, as the unique
    // index requires: -2 gives '1', -1 gives '2', and 1, 2, 3 give '4', '5', '6'.
    t.TokenHash = std::string(63, 'e') + static_cast<char>('3' + hours);
    t.ExpiresAt = s.ExpiresAt;
    ASSERT_TRUE(async::RunSync(tokens.Create(t)));
  }
  // Another request holds the newest live rows.
  auto holder = db_->Pool().Begin();
  ASSERT_TRUE(holder);
  const std::string newest = "ORDER BY expires_at DESC LIMIT 1";
  ASSERT_TRUE(holder->Exec("UPDATE kelvra_sessions SET ip = 'h' WHERE customer_id = 41 " + newest));
  ASSERT_TRUE(holder->Exec("UPDATE kelvra_refresh_tokens SET rotated_at = NOW() WHERE customer_id = 41 " + newest));

  // Runs on its own thread because a blocked sweep could be released only by the rollback, which
  // this thread has to perform. A failed delete is turned into 99, which cannot be mistaken for
  // the expected 2.
  auto swept = std::async(std::launch::async, [&] {
    const auto a = async::RunSync(sessions.DeleteExpiredOfCustomer(kCustomer, now));
    const auto b = async::RunSync(tokens.DeleteExpiredOfCustomer(kCustomer, now));
    return std::make_pair(a ? *a : 99u, b ? *b : 99u);
  });
  // Ten seconds is well below InnoDB's default lock wait of 50, so a blocked sweep is still
  // waiting at this point and has not yet failed with a timeout. The answer has to be taken before
  // the rollback, which would let the sweep finish and hide the wait.
  const bool waited = swept.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  ASSERT_TRUE(holder->Rollback());
  EXPECT_FALSE(waited) << "the sweep waited for a live row";
  EXPECT_EQ(swept.get(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
}

// The tables the server creates itself have the same definition in db/schema.sql, whichever of
// the two made them.
TEST_F(CustomerStorage, TablesTheServerCreatesMatchTheSchemaFile) {
  std::string skip;
  std::string failure;
  // Created without the schema, so the tables compared below can have come only from the Migrate
  // calls. The fixture has already obtained a database by now, so a reason to skip counts as a
  // failure here.
  const auto bare = testsupport::TestDatabase::Create(&skip, &failure, {.applySchema = false});
  ASSERT_TRUE(bare) << skip << failure;
  ASSERT_TRUE(async::RunSync(repository::SessionRepo(db::RepoHandle(bare->Shared())).Migrate()));
  ASSERT_TRUE(async::RunSync(repository::RefreshTokenRepo(db::RepoHandle(bare->Shared())).Migrate()));
  ASSERT_TRUE(async::RunSync(repository::GuessCounterRepo(db::RepoHandle(bare->Shared())).Migrate()));
  ASSERT_TRUE(async::RunSync(repository::AuthEventRepo(db::RepoHandle(bare->Shared())).Migrate()));
  sql::Database bareAsync(bare->Pool());
  ASSERT_TRUE(async::RunSync(repository::AdminRepo(bareAsync).MigrateAdminGuard()));
  for (const std::string table : {"kelvra_sessions", "kelvra_refresh_tokens", "kelvra_guess_counters",
                                  "kelvra_auth_events", "kelvra_admin_guard"}) {
    SCOPED_TRACE(table);
    // The name is joined into the statement because an identifier cannot be a bound parameter.
    // Field 1 of the answer is the full CREATE TABLE text, so column order, index names, character
    // sets and defaults all have to agree.
    auto fromSchema = db_->Pool().QueryRow("SHOW CREATE TABLE " + table);
    auto fromServer = bare->Pool().QueryRow("SHOW CREATE TABLE " + table);
    ASSERT_TRUE(fromSchema);
    ASSERT_TRUE(fromServer);
    EXPECT_EQ(fromSchema->Get<std::string>(1).value(), fromServer->Get<std::string>(1).value());
  }
}

// An audit table from before administrators' changes were recorded gains the actor column where a
// new table has it, and keeps its rows.
TEST_F(CustomerStorage, AnOlderAuditTableGainsTheActorColumn) {
  std::string skip;
  std::string failure;
  const auto old = testsupport::TestDatabase::Create(&skip, &failure, {.applySchema = false});
  ASSERT_TRUE(old) << skip << failure;
  ASSERT_TRUE(
      old->Pool().Exec("CREATE TABLE `kelvra_auth_events` ("
                       "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
                       "`event` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
                       "`customer_id` BIGINT UNSIGNED NULL, "
                       "`detail` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
                       "`ip` VARCHAR(45) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
                       "`user_agent` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
                       "`created_at` DATETIME(3) NOT NULL, "
                       "PRIMARY KEY (`id`), "
                       "KEY `idx_kelvra_auth_events_customer_id` (`customer_id`, `created_at`), "
                       "KEY `idx_kelvra_auth_events_created_at` (`created_at`)"
                       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"));
  // A row from before the migration, to show that adding the column keeps the data and leaves the
  // actor of old rows empty.
  ASSERT_TRUE(old->Pool().Exec(
      "INSERT INTO kelvra_auth_events (event, customer_id, created_at) VALUES ('sign_in_succeeded', 5, NOW(3))"));
  const repository::AuthEventRepo events(db::RepoHandle(old->Shared()));
  // The second run meets a table that already has the column and must succeed without adding it
  // again.
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(async::RunSync(events.Migrate())) << "run " << run;

  auto fromSchema = db_->Pool().QueryRow("SHOW CREATE TABLE kelvra_auth_events");
  auto migrated = old->Pool().QueryRow("SHOW CREATE TABLE kelvra_auth_events");
  ASSERT_TRUE(fromSchema);
  ASSERT_TRUE(migrated);
  // The row it holds moves the table's next id; nothing else may differ.
  const std::regex nextID(" AUTO_INCREMENT=[0-9]+");
  // The one row inserted makes the migrated text carry AUTO_INCREMENT=2, which the empty table
  // from the schema file does not show. The pattern takes the leading blank too, so the rest lines
  // up character for character.
  EXPECT_EQ(fromSchema->Get<std::string>(1).value(),
            std::regex_replace(migrated->Get<std::string>(1).value(), nextID, ""));

  ASSERT_TRUE(async::RunSync(events.Record({.Event = repository::authEvent::kRepositoryGranted,
                                            .CustomerID = 5,
                                            .ActorID = 7,
                                            .Detail = "repo=9",
                                            .IP = "192.0.2.1",
                                            .UserAgent = "Agent/1 \xc3\xa9"})));
  // COALESCE turns a missing actor into 0, so both rows can be read as plain numbers; ordering by
  // id puts the older row first.
  auto rows = old->Pool().Query(
      "SELECT event, customer_id, COALESCE(actor_id, 0), detail, ip, user_agent FROM kelvra_auth_events ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get<std::string>(0).value(), "sign_in_succeeded");
  EXPECT_EQ((*rows)[0].Get<std::uint64_t>(2).value(), 0u) << "the older row has no actor";
  const auto& added = (*rows)[1];
  EXPECT_EQ(added.Get<std::string>(0).value(), "repository_granted");
  EXPECT_EQ(added.Get<std::uint64_t>(1).value(), 5u);
  EXPECT_EQ(added.Get<std::uint64_t>(2).value(), 7u);
  EXPECT_EQ(added.Get<std::string>(3).value(), "repo=9");
  EXPECT_EQ(added.Get<std::string>(4).value(), "192.0.2.1");
  // The column is ASCII, so each byte outside it becomes one question mark: the two bytes of the
  // accented letter give two.
  EXPECT_EQ(added.Get<std::string>(5).value(), "Agent/1 ??") << "stored as sessions store it";
}

// The counters of the limits on guessing: hits in a window that starts anew after its end, locks
// that only grow, and pruning through the expiry index instead of a scan.
TEST_F(CustomerStorage, GuessCountersCountLockAndPrune) {
  const repository::GuessCounterRepo counters(db::RepoHandle(db_->Shared()));
  const repository::GuessCounterKey a{"login_pair", std::string(64, 'a')};
  const repository::GuessCounterKey b{"login_client", std::string(64, 'b')};
  const auto now = Clock::now();
  const auto window = std::chrono::minutes(5);
  // Hit returns the count including the hit just made, so three calls at the same moment give 1, 2
  // and 3.
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_EQ(async::RunSync(counters.Hit(a, now, window)).value().Hits, i);
  EXPECT_EQ(async::RunSync(counters.Hit(b, now, window)).value().Hits, 1) << "counted apart";
  ASSERT_TRUE(async::RunSync(counters.Unhit(a)));
  // Three hits less the one taken back leave 2, and this one makes 3 again.
  EXPECT_EQ(async::RunSync(counters.Hit(a, now, window)).value().Hits, 3);
  // A hit after the window's end starts a new one.
  const auto later = now + window + std::chrono::seconds(1);
  const auto fresh = async::RunSync(counters.Hit(a, later, window)).value();
  EXPECT_EQ(fresh.Hits, 1);
  EXPECT_EQ(fresh.WindowStart, std::chrono::floor<std::chrono::milliseconds>(later));

  EXPECT_FALSE(async::RunSync(counters.LockedUntil({a, b}, now)).value());
  // Cut to milliseconds beforehand because it is compared for equality with the stored time.
  const auto until = std::chrono::floor<std::chrono::milliseconds>(now + std::chrono::minutes(15));
  ASSERT_TRUE(async::RunSync(counters.Lock(b, until)));
  // Asks for a lock ending 5 minutes from now while one of 15 is in force; the later end has to
  // stay.
  ASSERT_TRUE(async::RunSync(counters.Lock(b, until - std::chrono::minutes(10))));
  EXPECT_EQ(async::RunSync(counters.LockedUntil({a, b}, now)).value(), until) << "a shorter lock does not shorten it";
  EXPECT_EQ(async::RunSync(counters.LockedUntil({a}, now)).value(), std::nullopt);
  EXPECT_EQ(async::RunSync(counters.LockedUntil({b}, until)).value(), std::nullopt) << "over at its end";

  // Pruning: rows whose window and lock are over go; the index on expires_at serves the delete.
  EXPECT_EQ(async::RunSync(counters.PruneExpired(now + std::chrono::hours(1), 100)).value(), 2u);
  // A new row whose window runs for another five minutes, which the prune at the present moment
  // has to leave alone.
  ASSERT_TRUE(async::RunSync(counters.Hit(a, now, window)));
  EXPECT_EQ(async::RunSync(counters.PruneExpired(now, 100)).value(), 0u);
  // EXPLAIN only plans the delete and removes nothing. The column named key holds the index
  // chosen, and NULL if there is none, which value_or turns into an empty name so that a full scan
  // fails the comparison.
  auto plan = db_->Pool().Query(
      "EXPLAIN DELETE FROM kelvra_guess_counters WHERE expires_at < NOW(3) ORDER BY expires_at LIMIT 500");
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->empty());
  const auto column = plan->ColumnIndex("key");
  ASSERT_TRUE(column);
  const auto key = (*plan)[0].Get<std::optional<std::string>>(*column);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->value_or(""), "idx_kelvra_guess_counters_expires_at");
}

}  // namespace
