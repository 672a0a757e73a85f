// The language endpoints on /api/v1, installed as the server installs them (language middleware
// first, then the routes on the /api/v1 group), over a database holding the seed texts.

#include "config/config.h"
#include "db/mariadb.h"
#include "delivery/middleware/language.h"
#include "delivery/web/api/languages.h"
#include "delivery/web/error_handler.h"
#include "repository/langs_repo.h"
#include "service/langsService/service.h"
#include "sql/async_pool.h"
#include "sql/observer.h"
#include "utils/i18n/i18n.h"
#include "utils/responseErrors/response_errors.h"

#include "support/held_workers.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/suite_database.h"

#include <async/run_sync.h>
#include <web/app.h>
#include <web/exchange.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::ordered_json;
using service::langsService::LangSrv;

// Builds the same arrangement as SetUp but with a handler from the caller, so a test can put the
// routes over a service whose database is broken. The app is driven through Dispatch and needs
// neither port nor thread.
std::unique_ptr<web::App> NewApp(const delivery::web::api::LangHandler& handler) {
  auto app = std::make_unique<web::App>(web::Options{.errorHandler = delivery::web::customErrorHandler});
  app->Use(delivery::middleware::LanguageMiddleware());
  web::Router api = app->Group("/api/v1");
  // Static, so the configuration outlives the returned app even if a route keeps referring to it.
  static const config::Config kCfg;
  delivery::web::api::InitLanguage(api, kCfg, handler);
  return app;
}

// The tests share one seeded database, while each gets a freshly loaded translation store and a
// new app. Rows changed by a test are put back by that test, mostly before its expectations run.
class LanguageEndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db.Open() && db.ApplySourceFile("db/seed/translations.sql"); }
  static void TearDownTestSuite() {
    // The last test's TearDown leaves the process-wide handle pointing at this database's pool, so
    // it is cleared before the database closes.
    db::SetForTesting(nullptr);
    db.Close();
  }

  void SetUp() override {
    KELVRA_SUITE_DATABASE_OR_SKIP(db);
    // The handle must be in place before the load, because the process-wide service finds its
    // database through it.
    db::SetForTesting(db->Shared());
    auto loaded = async::RunSync(LangSrv.LoadTranslations());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Exactly as the server does it: the handler over the process-wide service.
    auto server = std::make_unique<web::App>(web::Options{.errorHandler = delivery::web::customErrorHandler});
    server->Use(delivery::middleware::LanguageMiddleware());
    web::Router api = server->Group("/api/v1");
    static const config::Config kCfg;
    delivery::web::api::InitLanguage(api, kCfg);
    app_ = std::move(server);
  }
  // A test may end with no handle set, or with edited texts still in memory although the rows are
  // restored. Setting the handle and loading again removes both. The check on db covers a skipped
  // SetUp, after which TearDown still runs.
  void TearDown() override {
    if (db) {
      db::SetForTesting(db->Shared());
      (void)async::RunSync(LangSrv.LoadTranslations());
    }
  }

  // Dispatch answers within the process, without a socket. Only the target is set, and the rest of
  // the request keeps its defaults.
  static web::Response Get(web::App& app, const std::string& target) {
    web::Request req;
    req.target = target;
    return app.Dispatch(std::move(req));
  }
  web::Response Get(const std::string& target) { return Get(*app_, target); }

  // ordered_json keeps the members in the order they were written, which plain json would sort, so
  // Keys can check the order of a reply.
  static ordered_json Body(const web::Response& r) { return ordered_json::parse(r.body); }
  static ordered_json Body(const testsupport::HttpResponse& r) { return ordered_json::parse(r.body); }

  // A failing ASSERT leaves only this helper. The failure is recorded, but the calling test goes
  // on, so restoring statements that follow it still run.
  static void Exec(const std::string& stmt) {
    auto r = db->Pool().Exec(stmt);
    ASSERT_TRUE(r) << stmt << ": " << r.error().Text();
  }

  static inline testsupport::SuiteDatabase db;
  std::unique_ptr<web::App> app_;
};

// Returns the member names in document order. For the translations these include the language ids,
// which are strings such as "1" in JSON.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(LanguageEndpointsTest, LangsListsTheActiveLanguagesInTheEnvelope) {
  const web::Response r = Get("/api/v1/langs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const ordered_json j = Body(r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"message", "items", "count"}));
  EXPECT_EQ(j["message"], "OK");
  EXPECT_EQ(j["count"], 2);
  ASSERT_EQ(j["items"].size(), 2u);
  const ordered_json& english = j["items"][0];
  // The exact list also shows what is left out: this language has no updated_at or deleted_at
  // member.
  EXPECT_EQ(Keys(english), (std::vector<std::string>{"id", "created_at", "name", "iso_code", "lang_code", "date_format",
                                                     "date_format_short", "rtl", "is_default", "active", "flag"}));
  EXPECT_EQ(english["id"], 1);
  EXPECT_EQ(english["iso_code"], "en");
  EXPECT_EQ(english["is_default"], true);
  EXPECT_EQ(j["items"][1]["id"], 2);
  EXPECT_EQ(j["items"][1]["name"], "Polski");
}

TEST_F(LanguageEndpointsTest, LangsWithNoActiveLanguageIsAnEmptyList) {
  // No reload follows, yet the reply changes, because this route reads the table at each request
  // while the translations are served from memory.
  Exec("UPDATE kelvra_language SET active = 0");
  const web::Response r = Get("/api/v1/langs");
  Exec("UPDATE kelvra_language SET active = 1");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so items must be [] and count 0, with neither null nor a missing
  // member accepted.
  EXPECT_EQ(r.body, R"({"message":"OK","items":[],"count":0})");
}

TEST_F(LanguageEndpointsTest, TranslationsExtracts) {
  struct Case {
    const char* query;
    std::vector<std::string> languages;  // members of items
    const char* message;
  };
  // Without a usable language (none given, "abc" or 0) the reply holds both languages, and scope
  // and components are not even checked. That is why scope=Nope answers 200 here but 400 once
  // lang_id=1 comes with it.
  const Case cases[] = {
      {"", {"1", "2"}, "Translations loaded"},
      {"?lang_id=abc", {"1", "2"}, "Translations loaded"},
      {"?lang_id=0&scope=Nope&components=nope", {"1", "2"}, "Translations loaded"},
      // lang_id also picks the request's language, so the message is Polish.
      {"?lang_id=2", {"2"}, "Tłumaczenia zostały wczytane"},
      {"?lang_id=%2B2", {"2"}, "Translations loaded"},  // "+2": a language here, not for the middleware
  };
  for (const Case& c : cases) {
    const web::Response r = Get(std::string("/api/v1/translations") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    const ordered_json j = Body(r);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"message", "items"})) << c.query;
    EXPECT_EQ(j["message"], c.message) << c.query;
    EXPECT_EQ(Keys(j["items"]), c.languages) << c.query;
  }

  // The texts are nested by language id, scope, component and key, in that order.
  const ordered_json polish = Body(Get("/api/v1/translations?lang_id=2"));
  EXPECT_EQ(polish["items"]["2"]["Backend"]["error"]["err_internal_server_error"], "Wewnętrzny błąd serwera");

  // Components without a scope are ignored: the whole language.
  const ordered_json whole = Body(Get("/api/v1/translations?lang_id=1&components=auth"));
  // Five components come back although one was asked for, which proves that the filter had no
  // effect without a scope.
  EXPECT_EQ(Keys(whole["items"]["1"]["Backend"]), (std::vector<std::string>{"auth", "be", "email", "error", "fe"}));

  const ordered_json scope = Body(Get("/api/v1/translations?lang_id=1&scope=Backend"));
  EXPECT_EQ(Keys(scope["items"]["1"]), (std::vector<std::string>{"Backend"}));
  // The same five components as in the whole language, so naming a scope alone does not narrow
  // them.
  EXPECT_EQ(scope["items"]["1"]["Backend"].size(), 5u);

  const ordered_json auth = Body(Get("/api/v1/translations?lang_id=1&scope=Backend&components=auth"));
  EXPECT_EQ(Keys(auth["items"]["1"]["Backend"]), (std::vector<std::string>{"auth"}));
  EXPECT_EQ(auth["items"]["1"]["Backend"]["auth"]["auth_logged_out_successfully"], "Logged out successfully");
}

TEST_F(LanguageEndpointsTest, TranslationsRefusedArgumentsAre400WithTheMessageOnly) {
  // A negative, unknown or overflowing number is refused, whereas "abc" and 0 count as no language
  // at all. The last value does not fit in 64 bits, and it must not wrap round to a valid id.
  const char* queries[] = {
      "?lang_id=1&scope=Backend&components=auth,error",  // one component named "auth,error"
      "?lang_id=1&scope=Backend&components=nope",
      "?lang_id=1&scope=Nope",
      "?lang_id=-1",
      "?lang_id=99",
      "?lang_id=99999999999999999999999",
  };
  for (const char* q : queries) {
    const web::Response r = Get(std::string("/api/v1/translations") + q);
    EXPECT_EQ(r.status, 400) << q;
    // The body is the same for each refusal: it has no items member and does not say which
    // argument was wrong.
    EXPECT_EQ(r.body, R"({"message":"Translations could not be loaded"})") << q;
  }
  // The middleware accepts language 2 even though the route refuses the scope, so the refusal
  // itself is in Polish.
  const web::Response polish = Get("/api/v1/translations?lang_id=2&scope=Nope");
  EXPECT_EQ(polish.status, 400);
  EXPECT_EQ(polish.body, R"({"message":"Nie udało się wczytać tłumaczeń"})");
}

TEST_F(LanguageEndpointsTest, ReloadPicksUpNewTextsAndTranslatesItsMessageFromThem) {
  Exec(
      "INSERT INTO kelvra_translations (lang_id, scope_id, component_id, `key`, data)"
      " VALUES (1, 1, 3, 'auth_brand_new', 'Brand new')");
  Exec("UPDATE kelvra_translations SET data = 'Reloaded anew' WHERE lang_id = 1 AND `key` = 'langs_loaded'");
  // A key without a text comes back unchanged. Getting the key here shows that the inserted row
  // has not reached memory yet.
  EXPECT_EQ(utils::i18n::TForLang(1, "auth.auth_brand_new"), "auth.auth_brand_new");

  const web::Response r = Get("/api/v1/translations/reload");
  // The rows are restored at once, but the store keeps what the reload read, so the checks below
  // still find "Brand new". The load in TearDown brings memory back in line with the table.
  Exec("DELETE FROM kelvra_translations WHERE `key` = 'auth_brand_new'");
  Exec(
      "UPDATE kelvra_translations SET data = 'Languages and translations reloaded'"
      " WHERE lang_id = 1 AND `key` = 'langs_loaded'");

  EXPECT_EQ(r.status, 200);
  // The message is the new text, so it is looked up after the reload has replaced the store and
  // not before.
  EXPECT_EQ(r.body, R"({"message":"Reloaded anew","items":{"status":"success"}})");
  EXPECT_EQ(utils::i18n::TForLang(1, "auth.auth_brand_new"), "Brand new");
  const ordered_json auth = Body(Get("/api/v1/translations?lang_id=1&scope=Backend&components=auth"));
  EXPECT_EQ(auth["items"]["1"]["Backend"]["auth"]["auth_brand_new"], "Brand new");
}

TEST_F(LanguageEndpointsTest, AnEmptyTextLeavesTheMessageOut) {
  Exec("UPDATE kelvra_translations SET data = '' WHERE lang_id = 1 AND `key` = 'translations_loaded'");
  // Changing the row alone would not show, because this route answers from memory.
  ASSERT_TRUE(async::RunSync(LangSrv.ReloadTranslations()));
  const web::Response r = Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  Exec(
      "UPDATE kelvra_translations SET data = 'Translations loaded' WHERE lang_id = 1 AND `key` = "
      "'translations_loaded'");
  EXPECT_EQ(r.status, 200);
  // An empty text removes the message member altogether, where a missing text would have given the
  // key.
  EXPECT_EQ(Keys(Body(r)), (std::vector<std::string>{"items"}));
}

TEST_F(LanguageEndpointsTest, DatabaseFailuresAnswer400And500AndKeepTheTranslations) {
  std::unique_ptr<testsupport::TestDatabase> scratch;
  KELVRA_TEST_DATABASE_OR_SKIP(scratch);
  // The shared pointer keeps the pool usable as an object after its database is dropped, so the
  // service fails at its statements and not for want of a handle.
  std::shared_ptr<sql::Pool> dead = scratch->Shared();
  scratch.reset();  // the repo's database is gone; the middleware still reads the live one

  // Only the service gets the dead pool. The middleware goes through the process-wide handle, so
  // the request's language is still found and the errors are translated.
  const auto broken =
      NewApp(delivery::web::api::NewLangHandler(service::langsService::LangService(db::RepoHandle(dead))));

  const web::Response langs = Get(*broken, "/api/v1/langs?lang_id=2");
  // The list answers a database failure with 400, while the reload below answers the same failure
  // with 500.
  EXPECT_EQ(langs.status, 400);
  EXPECT_EQ(langs.body, R"({"message":"Coś poszło nie tak"})");

  const web::Response reload = Get(*broken, "/api/v1/translations/reload");
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body, R"({"message":"Languages and translations could not be reloaded"})");

  // The failed reload left the store as it was.
  const web::Response after = Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Body(after)["items"]["1"]["Backend"]["be"]["message_ok"], "OK");
}

TEST_F(LanguageEndpointsTest, WithoutADatabaseEveryMessageIsItsKey) {
  // The middleware now has no database to find the request's language in. The texts are still in
  // memory, but without a language the message falls back to its key. TearDown sets the handle
  // again.
  db::SetForTesting(nullptr);
  const web::Response langs = Get("/api/v1/langs");
  EXPECT_EQ(langs.status, 400);
  EXPECT_EQ(langs.body, R"({"message":"message_nok"})");

  const web::Response reload = Get("/api/v1/translations/reload");
  EXPECT_EQ(reload.status, 500);
  EXPECT_EQ(reload.body, R"({"message":"langs_not_loaded"})");

  // Served from memory: still there, with the bare key as message.
  const web::Response translations = Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_EQ(translations.status, 200);
  EXPECT_EQ(Body(translations)["message"], "translations_loaded");
}

// The language middleware and these routes need no worker: with every worker of a one-io-thread
// server held, they are still answered over the awaitable pool.
TEST_F(LanguageEndpointsTest, LangsAndTranslationsRunOnTheIoThreadAlone) {
  auto opened = sql::AsyncPool::Open(db->ConnectionOptions());
  ASSERT_TRUE(opened) << opened.error().Text();
  // The pool opens its connections to the suite's database and is installed process-wide, so it
  // has to be taken out again at the end of the test.
  auto pool = std::make_shared<sql::AsyncPool>(std::move(*opened));
  db::SetAsyncForTesting(pool);
  // Declared before the app, so it is destroyed after it and the /hold handler does not outlive
  // what it uses.
  testsupport::HeldWorkers held;
  // Used both as the size of the worker pool and as the number of requests to hold, so no worker
  // is left free.
  constexpr int kWorkers = 2;
  web::App app(
      web::Options{.errorHandler = delivery::web::customErrorHandler, .workerThreads = kWorkers, .ioThreads = 1});
  app.Use(delivery::middleware::LanguageMiddleware());
  web::Router api = app.Group("/api/v1");
  static const config::Config kCfg;
  delivery::web::api::InitLanguage(api, kCfg);
  app.Get("/hold", held.Handler());
  auto port = app.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();
  // From here until join there must be no ASSERT: its early return would destroy a joinable thread
  // and terminate the process. Results are therefore stored first and checked after the join.
  std::thread server([&app] { (void)app.Serve(); });
  const bool holding = held.Hold(*port, "/hold", kWorkers);

  const auto langs = testsupport::Fetch(*port, "GET", "/api/v1/langs?lang_id=2");
  const auto translations =
      testsupport::Fetch(*port, "GET", "/api/v1/translations?lang_id=2&scope=Backend&components=be");
  const auto reload = testsupport::Fetch(*port, "GET", "/api/v1/translations/reload");
  // Read while the server is still up, before shutdown and the removal of the pool can change the
  // number.
  const auto poolConnections = pool->Stats().open;  // the look-ups went through it
  // Comes before Shutdown, so that the held requests can finish and the server can stop.
  EXPECT_TRUE(held.Release());
  (void)app.Shutdown(std::chrono::seconds(10));
  server.join();
  db::SetAsyncForTesting(nullptr);

  ASSERT_TRUE(holding);
  // Fetch gives an empty value when no reply arrives, which is how a route stuck behind the held
  // workers would show.
  ASSERT_TRUE(langs && translations && reload) << "a route waited for a worker";
  EXPECT_EQ(langs->status, 200);
  EXPECT_EQ(Body(*langs)["count"], 2);
  EXPECT_EQ(translations->status, 200);
  EXPECT_EQ(Body(*translations)["message"], "Tłumaczenia zostały wczytane");
  EXPECT_EQ(reload->status, 200);
  // At least one open connection shows that the look-ups used the awaitable pool.
  EXPECT_GE(poolConnections, 1);
}

// Atomic because statements can finish on several threads at once while the requests run.
std::atomic<int> statementsSeen{0};
void CountStatement(std::chrono::nanoseconds /*elapsed*/) { statementsSeen.fetch_add(1); }

// Many reloads at once over several io threads share one reading of the translations (a few at
// most, should the requests spread over more than a second), and every request gets the reply of
// the reload it shared, a failed one included. The language middleware is left out so that the
// statements counted are the reloads' alone.
TEST_F(LanguageEndpointsTest, ConcurrentReloadsShareOneReadingAndItsReply) {
  std::unique_ptr<testsupport::TestDatabase> scratch;
  KELVRA_TEST_DATABASE_OR_SKIP(scratch);
  std::shared_ptr<sql::Pool> dead = scratch->Shared();
  scratch.reset();
  auto opened = sql::AsyncPool::Open(db->ConnectionOptions());
  ASSERT_TRUE(opened) << opened.error().Text();
  // Installed for the process, so the live case reads through this pool. The second case brings
  // its own handle to the dropped database.
  db::SetAsyncForTesting(std::make_shared<sql::AsyncPool>(std::move(*opened)));

  // Both cases go through the same steps and differ only in the service behind the routes, so
  // success and failure are held to the same rule: the 32 replies must be alike.
  struct Case {
    const char* name;
    service::langsService::LangService service;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // Without the middleware the messages are their keys.
      {"live database", LangSrv, 200, R"({"message":"langs_loaded","items":{"status":"success"}})"},
      {"database gone", service::langsService::LangService(db::RepoHandle(dead)), 500,
       R"({"message":"langs_not_loaded"})"},
  };
  constexpr int kRequests = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app. Four io threads let the requests overlap on the server instead
    // of being taken one after another by a single thread.
    web::App app(web::Options{.errorHandler = delivery::web::customErrorHandler, .ioThreads = 4});
    web::Router api = app.Group("/api/v1");
    static const config::Config kCfg;
    delivery::web::api::InitLanguage(api, kCfg, delivery::web::api::NewLangHandler(c.service));
    auto port = app.Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    std::thread server([&app] { (void)app.Serve(); });

    // Sized in advance, so each client thread writes its own element and the vector never moves.
    // No lock is needed.
    std::vector<std::optional<testsupport::HttpResponse>> replies(kRequests);
    std::latch start(kRequests);
    // Reset before the observer is installed, so a case does not count the statements of the one
    // before.
    statementsSeen = 0;
    sql::SetStatementObserver(CountStatement);
    {
      // jthread joins when destroyed, so the end of this block waits for every client. Only then
      // are the replies read and the observer removed.
      std::vector<std::jthread> clients;
      for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
          // Holds each thread until the last of the 32 has arrived, so the requests go out
          // together and can meet in one reload.
          start.arrive_and_wait();
          replies[i] = testsupport::Fetch(*port, "GET", "/api/v1/translations/reload");
        });
      }
    }
    sql::SetStatementObserver(nullptr);
    (void)app.Shutdown(std::chrono::seconds(10));
    server.join();

    for (const auto& r : replies) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
    // The count is checked for the live database only, since the failing case is about the reply
    // being shared.
    if (c.status == 200) {
      EXPECT_GE(statementsSeen.load(), 1);
      // Without sharing, 32 requests would need at least 32 statements. The bound of 3 leaves room
      // for requests that arrive too late for the first reading.
      EXPECT_LE(statementsSeen.load(), 3);
    }
  }
  db::SetAsyncForTesting(nullptr);
}

// The keys of component "fe" that the back office's scripts look up: the literal arguments of
// their t(...) calls, including both branches of a conditional one.
std::set<std::string> BackOfficeKeys() {
  // A set, because a key used in several scripts must count once for the size comparison in the
  // test below.
  std::set<std::string> keys;
  // The word boundary keeps names that merely end in t, such as format(, from matching. The
  // argument text may hold no parentheses, so a call with a nested call inside is not picked up.
  const std::regex call(R"re(\bt\(([^()]*)\))re");
  // A literal counts at the start of the arguments or after (, ? or :. In t(ok ? "saved" :
  // "failed") both texts are taken, while in t(mode == "x" ? "a" : "b") the "x" follows an equals
  // sign and is passed over.
  const std::regex literal(R"re((?:^|[(?:])\s*"([a-z_]+)")re");
  // Looks at this one directory without descending into others, and throws if it does not exist,
  // which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::SourceDir() + "/assets/public/dist/js")) {
    std::ifstream in(entry.path());
    // Kept in a named string because the regex iterators and their matches point into it. The same
    // holds for args below.
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::sregex_iterator c(source.begin(), source.end(), call), end; c != end; ++c) {
      const std::string args = (*c)[1];
      for (std::sregex_iterator l(args.begin(), args.end(), literal); l != end; ++l) keys.insert((*l)[1]);
    }
  }
  return keys;
}

// Every key the server looks up has a text in both seeded languages.
TEST_F(LanguageEndpointsTest, SeedCoversEveryKeyInBothLanguages) {
  // The part before the dot names the component. Keys without a dot, such as message_ok, belong to
  // component "be".
  std::vector<std::string> keys = {
      "message_ok",
      "message_nok",
      "translations_loaded",
      "translations_not_loaded",
      "langs_loaded",
      "langs_not_loaded",
      "error.err_internal_server_error",
      "auth.auth_if_account_exists",
      "auth.auth_logged_out_successfully",
      "auth.auth_password_reset_successfully",
      "auth.auth_registration_successful",
      "email.email_verification_subject",
      "email.email_verification_title",
      "email.email_verification_message1",
      "email.email_verification_note",
      "email.email_verify_button",
      "email.email_password_reset_subject",
      "email.email_password_reset_title",
      "email.email_password_reset_message1",
      "email.email_password_reset_warning",
      "email.email_reset_button",
      "email.email_warning_title",
      "email.email_ignore",
      "email.email_ignore_reset",
      "email.email_greeting",
      "email.email_or_copy",
      "email.email_footer",
      "email.email_admin_notification_title",
      "auth.auth_password_changed",
      "auth.auth_email_change_sent",
      "auth.auth_email_changed",
      "email.email_password_changed_subject",
      "email.email_password_changed_title",
      "email.email_password_changed_message1",
      "email.email_password_changed_note",
      "email.email_change_subject",
      "email.email_change_title",
      "email.email_change_message1",
      "email.email_change_button",
      "email.email_change_note",
      "email.email_change_notice_subject",
      "email.email_change_notice_title",
      "email.email_change_notice_message1",
      "email.email_change_notice_note",
  };
  // The error texts: every row of the catalogue.
  for (const auto& entry : utils::responseErrors::Catalogue()) keys.emplace_back(entry.key);
  // And every text of the back office.
  const std::set<std::string> backOffice = BackOfficeKeys();
  // Guards against a scan that finds next to nothing, in which case the loop below would barely
  // test the scripts' texts.
  EXPECT_GT(backOffice.size(), 40u);
  for (const auto& key : backOffice) keys.push_back("fe." + key);
  for (const auto& key : keys) {
    for (std::uint64_t lang : {1u, 2u}) {
      const std::string text = utils::i18n::TForLang(lang, key);
      // A missing text comes back as the key, so a difference proves that there is one. An empty
      // text would pass this check too, so it is tested separately.
      EXPECT_NE(text, key) << "language " << lang;
      EXPECT_FALSE(text.empty()) << key << " in language " << lang;
    }
  }
  // And the store holds nothing else.
  auto all = async::RunSync(repository::LangsRepo(db::RepoHandle(db->Pool())).GetAllTranslations());
  ASSERT_TRUE(all);
  // With each key found in two languages, 100 keys must mean exactly 200 rows. A seed row that is
  // not in the list makes the table larger, and a key listed twice makes the expected number too
  // large, so either one fails here.
  EXPECT_EQ(all->size(), 2 * keys.size());
}

}  // namespace
