// The storage rules of the account tables against a real database: defaults on insert, soft
// deletion, lowest id first, whole-row saves, and the refresh-token table the server creates.

#include "service/authService/customer_repo.h"
#include "service/authService/refresh_token_repo.h"

#include "support/test_database.h"

#include <sql/errors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace auth = service::authService;
using Clock = std::chrono::system_clock;

class CustomerStorage : public ::testing::Test {
 protected:
  void SetUp() override { KELVRA_TEST_DATABASE_OR_SKIP(db_); }

  model::Customer insert(const std::string& email) {
    model::Customer c;
    c.Email = email;
    auto r = repo().Create(c);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return c;
  }
  auth::CustomerRepo repo() const { return auth::CustomerRepo(db_->Shared()); }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(CustomerStorage, InsertAppliesColumnDefaultsAndTheRecordTakesThem) {
  model::Customer c;
  c.Email = "defaults@x.test";
  c.IsActive = false;
  ASSERT_TRUE(repo().Create(c));
  EXPECT_NE(c.ID, 0u);
  EXPECT_EQ(c.Role, "user");
  EXPECT_EQ(c.Provider, "local");
  EXPECT_TRUE(c.IsActive);
  EXPECT_FALSE(c.EmailVerified);
  EXPECT_EQ(c.Lang, "en");
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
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
  EXPECT_EQ(row->Get<Clock::time_point>("created_at").value(), c.CreatedAt);
  EXPECT_FALSE(row->Get<std::optional<Clock::time_point>>("deleted_at").value().has_value());

  // The stored record reads back as the one in memory.
  const auto back = repo().ByID(c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Given values are kept.
  model::Customer given;
  given.Email = "given@x.test";
  given.Role = "admin";
  given.Provider = "google";
  given.Lang = "pl";
  given.EmailVerified = true;
  ASSERT_TRUE(repo().Create(given));
  const auto g = repo().ByID(given.ID);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Role, "admin");
  EXPECT_EQ(g->Provider, "google");
  EXPECT_EQ(g->Lang, "pl");
  EXPECT_TRUE(g->EmailVerified);
}

TEST_F(CustomerStorage, SoftDeletedRowKeepsItsEmailButIsFoundByNoLookup) {
  auto c = insert("gone@x.test");
  c.ProviderID = "g-gone";
  c.Provider = "google";
  c.EmailVerificationToken = std::string(64, 'a');
  c.PasswordResetToken = std::string(64, 'b');
  ASSERT_TRUE(repo().Save(c));
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {c.ID}));

  for (const auto& found : {repo().ByID(c.ID), repo().FirstByEmail("gone@x.test"),
                            repo().FirstByEmailVerificationToken(std::string(64, 'a')),
                            repo().FirstByPasswordResetToken(std::string(64, 'b')),
                            repo().FirstByProvider("google", "g-gone")}) {
    ASSERT_FALSE(found);
    EXPECT_TRUE(errors::Is(found.error(), sql::ErrNoRows)) << found.error().Text();
  }

  model::Customer again;
  again.Email = "gone@x.test";
  const auto dup = repo().Create(again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), sql::ErrDuplicateKey)) << dup.error().Text();

  // A save of a stale copy must not bring the row back.
  c.FirstName = "Ghost";
  ASSERT_TRUE(repo().Save(c));
  const auto row = db_->Pool().QueryRow("SELECT deleted_at IS NOT NULL, first_name FROM kelvra_customers WHERE id = ?",
                                        {c.ID});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<bool>(0).value());
  EXPECT_EQ(row->Get<std::optional<std::string>>(1).value().value_or(""), "");
}

TEST_F(CustomerStorage, LookupsTakeTheLowestMatchingID) {
  const std::string digest(64, 'c');
  auto a = insert("low1@x.test");
  auto b = insert("low2@x.test");
  auto d = insert("low3@x.test");
  // The highest id first, so insertion order does not decide.
  for (auto* c : {&d, &a, &b}) {
    c->PasswordResetToken = digest;
    c->Provider = "google";
    c->ProviderID = "same";
    ASSERT_TRUE(repo().Save(*c));
  }
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {a.ID}));
  const auto byToken = repo().FirstByPasswordResetToken(digest);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->ID, b.ID);
  const auto byProvider = repo().FirstByProvider("google", "same");
  ASSERT_TRUE(byProvider);
  EXPECT_EQ(byProvider->ID, b.ID);
}

TEST_F(CustomerStorage, SaveWritesEveryColumnAndRefreshesUpdatedAt) {
  auto c = insert("save@x.test");
  const auto created = c.CreatedAt;
  // Another writer changes a column we do not touch: the save writes the record's value anyway.
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET first_name = 'Other', avatar_url = 'x' WHERE id = ?",
                               {c.ID}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto soon = Clock::now() + std::chrono::hours(1);
  c.LastName = "Lee";
  c.EmailVerificationExpires = soon;
  c.LastLoginAt = soon;
  ASSERT_TRUE(repo().Save(c));
  EXPECT_GT(c.UpdatedAt, created);
  EXPECT_EQ(c.CreatedAt, created);

  const auto back = repo().ByID(c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->FirstName, "");
  EXPECT_EQ(back->AvatarURL, "");
  EXPECT_EQ(back->EmailVerificationExpires, std::chrono::floor<std::chrono::milliseconds>(soon));

  // Clearing a time writes NULL.
  c.EmailVerificationExpires.reset();
  ASSERT_TRUE(repo().Save(c));
  const auto row = db_->Pool().QueryRow("SELECT email_verification_expires IS NULL FROM kelvra_customers WHERE id = ?",
                                        {c.ID});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<bool>(0).value());
}

TEST_F(CustomerStorage, WithoutDatabaseEveryCallFails) {
  const auth::CustomerRepo none(nullptr);
  model::Customer c;
  c.Email = "x@x.test";
  EXPECT_FALSE(none.Create(c));
  EXPECT_FALSE(none.Save(c));
  EXPECT_FALSE(none.ByID(1));
  EXPECT_FALSE(none.FirstByEmail("x@x.test"));
  const auth::RefreshTokenRepo tokens(nullptr);
  EXPECT_FALSE(tokens.Migrate());
  EXPECT_FALSE(tokens.FirstByHash("x"));
  EXPECT_FALSE(tokens.DeleteByCustomer(1));
}

TEST_F(CustomerStorage, RefreshTokenTableIsCreatedAndCompleted) {
  const auth::RefreshTokenRepo tokens(db_->Shared());
  ASSERT_TRUE(tokens.Migrate());
  ASSERT_TRUE(tokens.Migrate()) << "runs again on an existing table";

  const auto indexes = db_->Pool().Query(
      "SELECT index_name, non_unique, column_name FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = 'kelvra_refresh_tokens' ORDER BY index_name");
  ASSERT_TRUE(indexes);
  bool uniqueHash = false;
  bool customerIndex = false;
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
  ASSERT_TRUE(tokens.Migrate());
  model::RefreshToken t{.ID = 0, .CustomerID = 9, .TokenHash = std::string(64, 'd'),
                        .ExpiresAt = Clock::now() + std::chrono::hours(1), .CreatedAt = {}};
  ASSERT_TRUE(tokens.Create(t));
  EXPECT_NE(t.ID, 0u);
  model::RefreshToken same = t;
  const auto dup = tokens.Create(same);
  ASSERT_FALSE(dup) << "the digest is unique";
  EXPECT_TRUE(errors::Is(dup.error(), sql::ErrDuplicateKey));
  const auto back = tokens.FirstByHash(std::string(64, 'd'));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(tokens.DeleteByCustomer(9).value(), 1u);
  EXPECT_EQ(tokens.DeleteByHash(std::string(64, 'd')).value(), 0u);
}

}  // namespace
