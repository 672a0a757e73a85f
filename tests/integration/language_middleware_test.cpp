// The per-request language: query parameter over cookie over Accept-Language over the default,
// with the real language service and a real database, run through the web layer's dispatch.

#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/middleware/language.h"
#include "delivery/request_text.h"
#include "delivery/web/error_handler.h"
#include "service/langsService/service.h"
#include "sql/async_pool.h"

#include "support/suite_database.h"

#include <async/run_sync.h>
#include <web/app.h>
#include <web/ctx.h>
#include <web/exchange.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace {

using service::langsService::LangSrv;

class LanguageMiddlewareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The seed gives 1 English (default) and 2 Polish; 3 is inactive, 4 is deleted.
    db.Open() && db.ApplySourceFile("db/seed/translations.sql") &&
        db.Exec(
            "INSERT INTO kelvra_language (id, created_at, deleted_at, name, iso_code, lang_code, date_format,"
            " date_format_short, is_default, active, flag) VALUES"
            " (3, NOW(3), NULL, 'Deutsch', 'de', 'de-DE', 'DD.MM.YYYY', 'DD.MM', 0, 0, 'de'),"
            " (4, NOW(3), NOW(3), 'Francais', 'fr', 'fr-FR', 'DD/MM/YYYY', 'DD/MM', 1, 1, 'fr')");
  }
  static void TearDownTestSuite() {
    db::SetForTesting(nullptr);
    db.Close();
  }

  void SetUp() override {
    KELVRA_SUITE_DATABASE_OR_SKIP(db);
    db::SetForTesting(db->Shared());
    auto loaded = async::RunSync(LangSrv.LoadTranslations());
    ASSERT_TRUE(loaded) << loaded.error().Text();

    app_ = std::make_unique<web::App>(web::Options{.errorHandler = delivery::web::customErrorHandler});
    app_->Use(delivery::middleware::LanguageMiddleware());
    // Reports what the middleware left for the handlers.
    app_->Get("/probe", [](web::Ctx& c) -> async::Task<web::MaybeError> {
      const auto& locals = c.Locals<delivery::Locals>();
      nlohmann::json j = nlohmann::json::object();
      if (locals.langID) j["langID"] = *locals.langID;
      if (locals.lang) j["lang"] = locals.lang->Name;
      j["message"] = delivery::T_(c, "message_nok");
      co_return c.JSON(j);
    });
    app_->Get("/fail",
              [](web::Ctx&) -> async::Task<web::MaybeError> { co_return errors::Error::New("handler failed"); });
  }
  void TearDown() override { db::SetForTesting(db ? db->Shared() : nullptr); }

  // Runs GET target with the given cookie and Accept-Language header (empty: not sent).
  web::Response Get(const std::string& target, const std::string& cookie = {}, const std::string& accept = {}) {
    web::Request req;
    req.target = target;
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    if (!accept.empty()) req.headers.emplace_back("Accept-Language", accept);
    return app_->Dispatch(std::move(req));
  }

  static nlohmann::json Body(const web::Response& r) { return nlohmann::json::parse(r.body); }

  static inline testsupport::SuiteDatabase db;
  std::unique_ptr<web::App> app_;
};

TEST_F(LanguageMiddlewareTest, SourcesInOrderEachFailureFallingThrough) {
  struct Case {
    const char* query;   // value of lang_id in the query, nullptr: absent
    const char* cookie;  // value of the lang_id cookie, nullptr: absent
    const char* accept;  // Accept-Language, nullptr: absent
    unsigned want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 1},          // the default
      {"2", "1", "de", 2},                     // query over cookie and header
      {nullptr, "2", "de", 2},                 // cookie over header
      {nullptr, nullptr, "de", 3},             // header; an inactive language is chosen
      {"3", nullptr, nullptr, 3},              // inactive chosen by id
      {"0", "2", nullptr, 2},                  // 0 is skipped
      {"-1", "2", nullptr, 2},                 // no sign
      {"+2", nullptr, nullptr, 1},             // not even a plus
      {"abc", nullptr, "pl", 2},               // letters
      {"4294967296", "2", nullptr, 2},         // one past 32 bits
      {"4294967295", nullptr, nullptr, 1},     // in range, but no such language
      {"99", nullptr, "pl", 2},                // unknown id
      {"4", nullptr, nullptr, 1},              // deleted language
      {"", "2", nullptr, 2},                   // empty query value
      {"002", nullptr, nullptr, 2},            // leading zeros are digits
      {"2%20", "1", nullptr, 1},               // "2 " is not digits only
      {"%32", nullptr, nullptr, 2},            // the query value is percent-decoded first
      {nullptr, "0", "pl", 2},                 // cookie 0 skipped
      {nullptr, "abc", "de", 3},               // cookie letters skipped
      {nullptr, "4294967296", "pl", 2},        // cookie out of range skipped
      {nullptr, "99", nullptr, 1},             // cookie naming no language
      {nullptr, nullptr, "de-DE ; q=1", 3},    // blanks around the semicolon
      {nullptr, nullptr, "pl-PL,en;q=0.9", 2}, // first entry only
      {nullptr, nullptr, "en;q=0.1,pl", 1},    // quality values are ignored
      {nullptr, nullptr, ",pl", 1},            // empty first entry: the default
      {nullptr, nullptr, "fr", 1},             // deleted language by code
      {nullptr, nullptr, "en_US", 1},          // no such code
      {nullptr, nullptr, "*", 1},              // no such code
      {nullptr, nullptr, "PL", 2},             // lower-cased
  };
  // The same sources through the blocking look-up (run on a worker) and the awaitable one.
  for (bool awaitable : {false, true}) {
    SCOPED_TRACE(awaitable ? "awaitable pool" : "blocking pool");
    std::shared_ptr<sql::AsyncPool> pool;
    if (awaitable) {
      auto opened = sql::AsyncPool::Open(db->ConnectionOptions());
      ASSERT_TRUE(opened) << opened.error().Text();
      pool = std::make_shared<sql::AsyncPool>(std::move(*opened));
    }
    db::SetAsyncForTesting(pool);
    for (const Case& c : cases) {
      std::string target = "/probe";
      if (c.query != nullptr) target += std::string("?lang_id=") + c.query;
      std::string cookie = c.cookie != nullptr ? std::string("theme=dark; lang_id=") + c.cookie : "";
      const std::string what = target + " cookie=[" + cookie + "] accept=[" + (c.accept ? c.accept : "") + "]";
      const web::Response r = Get(target, cookie, c.accept != nullptr ? c.accept : "");
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      const nlohmann::json j = Body(r);
      ASSERT_TRUE(j.contains("langID")) << what << ": " << r.body;
      EXPECT_EQ(j["langID"], c.want) << what;
    }
    if (pool) {
      EXPECT_GE(pool->Stats().open, 1);  // the look-ups went through it
    }
  }
  db::SetAsyncForTesting(nullptr);
}

TEST_F(LanguageMiddlewareTest, BothLocalsDescribeTheChosenLanguageAndDriveTranslation) {
  const nlohmann::json polish = Body(Get("/probe?lang_id=2"));
  EXPECT_EQ(polish["langID"], 2);
  EXPECT_EQ(polish["lang"], "Polski");
  EXPECT_EQ(polish["message"], "Coś poszło nie tak");

  const nlohmann::json english = Body(Get("/probe"));
  EXPECT_EQ(english["langID"], 1);
  EXPECT_EQ(english["lang"], "English");
  EXPECT_EQ(english["message"], "Something went wrong");
}

TEST_F(LanguageMiddlewareTest, NoLanguageAnywhereLeavesNoLocalsAndMessagesAsKeys) {
  auto& pool = db->Pool();
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET is_default = 0 WHERE id = 1"));
  const web::Response r = Get("/probe?lang_id=99", "lang_id=abc", "xx-XX");
  ASSERT_TRUE(pool.Exec("UPDATE kelvra_language SET is_default = 1 WHERE id = 1"));

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), (nlohmann::json{{"message", "message_nok"}}));
}

TEST_F(LanguageMiddlewareTest, WithoutADatabaseTheRequestStillGoesOn) {
  db::SetForTesting(nullptr);
  const web::Response r = Get("/probe?lang_id=2", "lang_id=2", "pl");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), (nlohmann::json{{"message", "message_nok"}}));
}

TEST_F(LanguageMiddlewareTest, TheNextHandlersOutcomeIsPassedOn) {
  const web::Response failed = Get("/fail?lang_id=2");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed), (nlohmann::json{{"error", "handler failed"}}));

  const web::Response missing = Get("/nowhere");
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
