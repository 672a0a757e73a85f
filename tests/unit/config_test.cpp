/*
 * Checks how a configuration record is built from environment variables, a .env file in the
 * working directory and built-in defaults, down to the exact log entries and error texts. The
 * ConfigLoad fixture supplies an empty directory, a cleared environment and a captured log; its
 * tests set variables, load, then compare the record and mostly the entries too. Table-driven
 * tests on the fixture call TearDown and SetUp between rows, so both must bear repeated use on one
 * object. The remaining tests call the tag, value and duration parsers and the DSN builder
 * directly, or compare README.md with config::Settings().
 */
#include "config/config.h"
#include "config/duration.h"
#include "config/env_loader.h"
#include "proclog/proclog.h"

#include "support/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Every variable the configuration reads, plus one it must not read.
Strings Variables() {
  // The scopes are read from the variable Scopes. This name is listed because ConvertedValues sets
  // it, and TearDown restores only what is listed here.
  Strings names = {"OAUTH_GOOGLE_SCOPES"};
  // Taken from the configuration's own table, so a variable added there is cleared and restored
  // without a change here.
  for (const config::Setting& s : config::Settings()) names.emplace_back(s.variable);
  return names;
}

// Logged when the directory holds no .env. Loading goes on with the environment and the defaults,
// so tests that write no file expect this entry first.
constexpr const char* kNoDotenv = "ERROR not possible to load env: open .env: no such file or directory";

// Runs in an empty temporary directory with none of the variables set and the process log
// captured; restores the environment, the working directory and the log afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each name should be listed once: a second pass would find the variable already unset, save
    // it as absent, and TearDown would then remove the real value.
    for (const std::string& name : Variables()) {
      const char* v = std::getenv(name.c_str());
      // The text is copied before unsetenv, after which the pointer from getenv may no longer be
      // valid. nullopt marks an absent variable, which TearDown must tell from one set to an empty
      // text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name.c_str());
    }
    // Must be read before the directory changes below, or TearDown would return to the directory
    // it is about to delete.
    previousDir_ = std::filesystem::current_path();
    // The process id keeps parallel runs apart and the test name keeps tests apart. Rows of one
    // test share the path, which TearDown has removed in between.
    dir_ = std::filesystem::temp_directory_path() / ("kelvra-config-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    // A row that calls SetUp again would otherwise still hold the entries of the row before.
    log_.clear();
    // The sink holds a pointer to this fixture, so TearDown has to detach it before the object
    // goes. The view is copied into a string of its own.
    proclog::SetSink([this](std::string_view line) { log_.emplace_back(line); });
  }

  void TearDown() override {
    proclog::SetSink(nullptr);
    // Leave the directory before deleting it: the next SetUp asks for the current path, which
    // fails once that directory is gone.
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(dir_);
    // The list is not emptied between rows, so it grows with each SetUp. Repeats do no harm,
    // because the environment was restored before it was saved again and a name's entries all hold
    // the same value.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // The last argument 1 overwrites, which lets a test change a variable it has already set. Use
  // only names from Variables(), as others are not restored.
  static void Set(const Vars& vars) {
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The relative path relies on SetUp having changed the directory. Binary mode keeps the line
  // ends as given, and the temporary stream closes at the end of the statement, so the text is on
  // disk before a load.
  static void WriteDotenv(const std::string& text) { std::ofstream(".env", std::ios::binary) << text; }

  // The captured entries without their date-time prefix and line end.
  Strings Entries() const {
    Strings out;
    for (const auto& line : log_) {
      // The prefix takes 20 characters. The min keeps substr from throwing on a shorter line,
      // which then gives an empty entry instead.
      std::string entry = line.substr(std::min<size_t>(line.size(), 20));
      // Only one line end is cut, so a doubled one would still show up in a comparison.
      if (!entry.empty() && entry.back() == '\n') entry.pop_back();
      out.push_back(entry);
    }
    return out;
  }
  // Keeps the prefixes that Entries cuts off, so a search for a secret covers everything that was
  // logged.
  std::string AllLogText() const {
    std::string all;
    for (const auto& line : log_) all += line;
    return all;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path previousDir_;
  std::filesystem::path dir_;
  Strings log_;
};

TEST_F(ConfigLoad, DefaultsWithNothingSet) {
  const config::Config c = config::load();
  // The default environment, development, is one of the known words, so no warning joins the
  // missing .env.
  EXPECT_EQ(Entries(), Strings{kNoDotenv});

  EXPECT_EQ(c.Server.Port, 3000);
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.WorkerThreads, 0);
  EXPECT_EQ(c.Server.TrustedProxies, Strings{});
  EXPECT_EQ(c.Server.MaxConnections, 10000);

  EXPECT_EQ(c.Database.Host, "localhost");
  EXPECT_EQ(c.Database.Port, 0);
  EXPECT_EQ(c.Database.User, "");
  EXPECT_EQ(c.Database.Password, "");
  EXPECT_EQ(c.Database.Name, "");
  EXPECT_EQ(c.Database.SSLMode, "disable");
  EXPECT_EQ(c.Database.MaxIdleConns, 10);
  EXPECT_EQ(c.Database.MaxOpenConns, 100);
  EXPECT_EQ(c.Database.ConnMaxLifetime, 1h);

  EXPECT_EQ(c.Auth.JWTSecret, "");
  // These two are plain integers, unlike the durations below: a text such as 15m is refused for
  // them, as FailingFieldStopsItsSection shows.
  EXPECT_EQ(c.Auth.JWTExpiration, 0);
  EXPECT_EQ(c.Auth.RefreshExpiration, 0);
  EXPECT_EQ(c.Auth.RefreshReuseInterval, 10s);
  EXPECT_EQ(c.Auth.LoginMaxFailures, 5);
  EXPECT_EQ(c.Auth.LoginFailureWindow, 5min);
  EXPECT_EQ(c.Auth.LoginLockout, 15min);
  EXPECT_EQ(c.Auth.ClientMaxFailures, 50);
  EXPECT_EQ(c.Auth.RequestLimit, 30);

  EXPECT_EQ(c.OAuth.Google.ClientID, "");
  EXPECT_EQ(c.OAuth.Google.ClientSecret, "");
  EXPECT_EQ(c.OAuth.Google.RedirectURL, "");
  EXPECT_EQ(c.OAuth.Google.Scopes, Strings{});
  EXPECT_EQ(c.OAuth.Google.AuthURL, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(c.OAuth.Google.TokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(c.OAuth.Google.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");

  EXPECT_EQ(c.App.Name, "Velmora");
  EXPECT_EQ(c.App.Version, "1.0.0");
  EXPECT_EQ(c.App.Environment, "development");
  EXPECT_EQ(c.App.BaseURL, "http://localhost:5173");

  EXPECT_EQ(c.Email.SMTPHost, "localhost");
  EXPECT_EQ(c.Email.SMTPPort, 587);
  EXPECT_EQ(c.Email.SMTPUser, "");
  EXPECT_EQ(c.Email.SMTPPassword, "");
  EXPECT_EQ(c.Email.FromEmail, "noreply@kelvra.local");
  EXPECT_EQ(c.Email.FromName, "Velmora");
  EXPECT_EQ(c.Email.AdminEmail, "admin@kelvra.local");
  EXPECT_FALSE(c.Email.Enabled);
  EXPECT_EQ(c.Email.SMTPTimeout, 30s);

  // The default is itself a comma list, en,pl, and goes through the same splitting as a value from
  // the environment. It survives in the tag because parseEnvTag splits at the first comma only.
  EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
  EXPECT_EQ(c.Pdf.ServerUrl, "http://localhost:8000");

  EXPECT_EQ(c.Metrics.Port, 0);
  EXPECT_EQ(c.Metrics.Host, "127.0.0.1");
}

// A field that fails to convert stops its section there: the fields after it keep their zero
// values, not their defaults, and the sections after it load normally.
TEST_F(ConfigLoad, FailingFieldStopsItsSection) {
  // Each row expects exactly one entry after the missing .env, and check looks at fields on both
  // sides of the failure.
  struct Case {
    Vars vars;
    std::string entry;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {{{"SERVER_PORT", "abc"}, {"SERVER_HOST", "10.0.0.1"}},
       "ERROR not possible to load env variables for server : env SERVER_PORT: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax",
       [](const config::Config& c) {
         EXPECT_EQ(c.Server.Port, 0);
         EXPECT_EQ(c.Server.Host, "");
         EXPECT_EQ(c.Server.WorkerThreads, 0);
         EXPECT_EQ(c.Database.MaxOpenConns, 100);
         EXPECT_EQ(c.App.Name, "Velmora");
       }},
      // Digits alone beyond the 64-bit range are out of range; a sign alone is no number.
      {{{"SERVER_PORT", "-9223372036854775809"}},
       "ERROR not possible to load env variables for server : env SERVER_PORT: strconv.ParseInt: parsing "
       "\"-9223372036854775809\": value out of range",
       [](const config::Config& c) { EXPECT_EQ(c.Server.Port, 0); }},
      {{{"SERVER_PORT", "+"}},
       "ERROR not possible to load env variables for server : env SERVER_PORT: strconv.ParseInt: parsing \"+\": "
       "invalid syntax",
       [](const config::Config& c) { EXPECT_EQ(c.Server.Port, 0); }},
      {{{"DB_HOST", "db.internal"},
        {"DB_PORT", "x"},
        {"DB_USER", "kelvra"},
        {"DB_PASSWORD", "hunter2-secret"},
        {"DB_NAME", "kelvra"}},
       "ERROR not possible to load env variables for database : env DB_PORT: strconv.ParseInt: parsing \"x\": "
       "invalid syntax",
       [](const config::Config& c) {
         // Host is read before the port and keeps its value. User, Password and Name come later,
         // so the values given for them are not taken.
         EXPECT_EQ(c.Database.Host, "db.internal");
         EXPECT_EQ(c.Database.Port, 0);
         EXPECT_EQ(c.Database.User, "");
         EXPECT_EQ(c.Database.Password, "");
         EXPECT_EQ(c.Database.Name, "");
         // Empty or zero here, where a full load gives disable, 10, 100 and 1h: defaults are
         // applied field by field, not to the whole record beforehand.
         EXPECT_EQ(c.Database.SSLMode, "");
         EXPECT_EQ(c.Database.MaxIdleConns, 0);
         EXPECT_EQ(c.Database.MaxOpenConns, 0);
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
         EXPECT_EQ(c.Server.Port, 3000);
         EXPECT_EQ(c.Pdf.ServerUrl, "http://localhost:8000");
       }},
      {{{"ConnMaxLifetime", "30"}},
       "ERROR not possible to load env variables for database : env ConnMaxLifetime: time: missing unit in "
       "duration \"30\"",
       [](const config::Config& c) {
         // Read before the lifetime, so it already has its default, while the lifetime gets zero
         // and not 1h. A bare 30 has no unit; only a zero may go without one.
         EXPECT_EQ(c.Database.MaxOpenConns, 100);
         EXPECT_EQ(c.Database.ConnMaxLifetime, 0ns);
       }},
      {{{"AUTH_JWT_SECRET", "jwt-secret"}, {"AUTH_JWT_EXPIRATION", "15m"}, {"AUTH_REFRESH_EXPIRATION", "60"}},
       "ERROR not possible to load env variables for auth : env AUTH_JWT_EXPIRATION: strconv.ParseInt: parsing "
       "\"15m\": invalid syntax",
       [](const config::Config& c) {
         // The secret precedes the failing field and stays. The valid 60 for the refresh
         // expiration comes after it and is not read.
         EXPECT_EQ(c.Auth.JWTSecret, "jwt-secret");
         EXPECT_EQ(c.Auth.RefreshExpiration, 0);
       }},
      {{{"EMAIL_ENABLED", "yes"}, {"EMAIL_ADMIN", "boss@example.org"}},
       "ERROR not possible to load env variables for email : env EMAIL_ENABLED: strconv.ParseBool: parsing "
       "\"yes\": invalid syntax",
       [](const config::Config& c) {
         EXPECT_EQ(c.Email.AdminEmail, "boss@example.org");
         EXPECT_FALSE(c.Email.Enabled);
         // Comes after Enabled, so it is zero and not the default 30s, which a caller would have
         // to cope with.
         EXPECT_EQ(c.Email.SMTPTimeout, 0ns);
         EXPECT_EQ(c.I18n.Langs, (Strings{"en", "pl"}));
       }},
      // Present but empty is not absent: the empty text is converted, and fails.
      {{{"EMAIL_SMTP_PORT", ""}},
       "ERROR not possible to load env variables for email : env EMAIL_SMTP_PORT: strconv.ParseInt: parsing \"\": "
       "invalid syntax",
       [](const config::Config& c) {
         EXPECT_EQ(c.Email.SMTPHost, "localhost");
         EXPECT_EQ(c.Email.SMTPPort, 0);
         EXPECT_EQ(c.Email.FromEmail, "");
       }},
      // A metrics port that does not read leaves the listener off, and its host unset.
      {{{"METRICS_PORT", "9o9o"}, {"METRICS_HOST", "0.0.0.0"}},
       "ERROR not possible to load env variables for metrics : env METRICS_PORT: strconv.ParseInt: parsing "
       "\"9o9o\": invalid syntax",
       [](const config::Config& c) {
         EXPECT_EQ(c.Metrics.Port, 0);
         EXPECT_EQ(c.Metrics.Host, "");
         EXPECT_EQ(c.Server.Port, 3000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // GoogleTest has already run SetUp once and will run TearDown after the last row. Tearing down
    // first keeps the calls paired and lets no variable or log line reach the next row.
    TearDown();
    SetUp();
    Set(c.vars);
    const config::Config cfg = config::load();
    // The .env is tried before the sections, hence the order. Exactly two entries also shows that
    // the skipped fields log nothing of their own.
    EXPECT_EQ(Entries(), (Strings{kNoDotenv, c.entry}));
    c.check(cfg);
  }
}

TEST_F(ConfigLoad, FailingDatabaseSectionDoesNotLogThePassword) {
  // The password is read before MaxIdleConns fails, and before DB_PORT in the second round.
  for (const char* failing : {"MaxIdleConns", "DB_PORT"}) {
    SCOPED_TRACE(failing);
    TearDown();
    SetUp();
    Set({{"DB_PASSWORD", "hunter2-secret"}, {"DB_USER", "kelvra"}, {failing, "x"}});
    (void)config::load();
    // Proves that the section really failed and was logged; without it the search below could pass
    // on a log that had no reason to mention the section.
    ASSERT_EQ(Entries().size(), 2u);
    // Looks for the front part of the password only, so a shortened form would be found as well.
    EXPECT_EQ(AllLogText().find("hunter2"), std::string::npos) << AllLogText();
  }
}

TEST_F(ConfigLoad, ConvertedValues) {
  struct Case {
    Vars vars;
    std::function<void(const config::Config&)> check;
  };
  // The two microsecond rows differ in their first letter, U+00B5 and U+03BC, which look alike and
  // must both be read. A sign applies to the whole duration: -1.5h is -90 minutes.
  const Case cases[] = {
      {{{"ConnMaxLifetime", "30m"}}, [](const config::Config& c) { EXPECT_EQ(c.Database.ConnMaxLifetime, 30min); }},
      {{{"ConnMaxLifetime", "1h30m"}}, [](const config::Config& c) { EXPECT_EQ(c.Database.ConnMaxLifetime, 90min); }},
      {{{"EMAIL_SMTP_TIMEOUT", "-1.5h"}}, [](const config::Config& c) { EXPECT_EQ(c.Email.SMTPTimeout, -90min); }},
      {{{"EMAIL_SMTP_TIMEOUT", "300ms"}}, [](const config::Config& c) { EXPECT_EQ(c.Email.SMTPTimeout, 300ms); }},
      {{{"EMAIL_SMTP_TIMEOUT", "7\u00b5s"}}, [](const config::Config& c) { EXPECT_EQ(c.Email.SMTPTimeout, 7us); }},
      {{{"EMAIL_SMTP_TIMEOUT", "7\u03bcs"}}, [](const config::Config& c) { EXPECT_EQ(c.Email.SMTPTimeout, 7us); }},
      {{{"I18N_LANGS", " de , fr ,,"}},
       [](const config::Config& c) {
         // The text splits into " de ", " fr " and two empty parts; blanks around an item are
         // trimmed and empty items dropped, leaving two.
         EXPECT_EQ(c.I18n.Langs, (Strings{"de", "fr"}));
       }},
      {{{"I18N_LANGS", ""}}, [](const config::Config& c) { EXPECT_EQ(c.I18n.Langs, Strings{}); }},
      {{{"Scopes", "openid, email ,profile"}, {"OAUTH_GOOGLE_SCOPES", "ignored"}},
       [](const config::Config& c) {
         // Only Scopes counts, and OAUTH_GOOGLE_SCOPES has no effect even when both are set.
         EXPECT_EQ(c.OAuth.Google.Scopes, (Strings{"openid", "email", "profile"}));
       }},
      {{{"SERVER_PORT", "+8080"},
        {"SERVER_WORKER_THREADS", "12"},
        {"SERVER_HOST", ""},
        {"SERVER_MAX_CONNECTIONS", "64"}},
       [](const config::Config& c) {
         EXPECT_EQ(c.Server.Port, 8080);
         EXPECT_EQ(c.Server.WorkerThreads, 12);
         EXPECT_EQ(c.Server.MaxConnections, 64);
         EXPECT_EQ(c.Server.Host, "");
       }},
      {{{"METRICS_PORT", "9100"}, {"METRICS_HOST", "10.1.2.3"}},
       [](const config::Config& c) {
         EXPECT_EQ(c.Metrics.Port, 9100);
         EXPECT_EQ(c.Metrics.Host, "10.1.2.3");
       }},
      {{{"EMAIL_ENABLED", "T"}, {"EMAIL_SMTP_PASSWORD", " pass word "}},
       [](const config::Config& c) {
         EXPECT_TRUE(c.Email.Enabled);
         // Plain text keeps its outer blanks, unlike the items of a list; trimming would change
         // the password.
         EXPECT_EQ(c.Email.SMTPPassword, " pass word ");
       }},
  };
  for (const auto& c : cases) {
    // Needs at least one variable in each row, since front() on an empty vector is undefined.
    SCOPED_TRACE(c.vars.front().first + "=" + c.vars.front().second);
    TearDown();
    SetUp();
    Set(c.vars);
    const config::Config cfg = config::load();
    EXPECT_EQ(Entries(), Strings{kNoDotenv});
    c.check(cfg);
  }
}

// The two known words count in any case; any other value is logged once, shown printable and short.
TEST_F(ConfigLoad, EnvironmentIsMatchedWithoutCaseAndAnOtherValueIsLogged) {
  struct Case {
    std::string value;
    bool production;
    bool development;
    std::string entry;  // empty: nothing beyond the missing .env
  };
  // Starts with the quote that closes the value, so a row only adds the opening words and the
  // value as shown.
  const std::string tail = "\" is neither development nor production: cookies are not marked Secure";
  // An empty variable is present, so the default development does not replace it and the warning
  // appears. In the logged form CR and LF each become one question mark, which keeps the entry on
  // one line, and 50 letters are cut to 40 plus three dots.
  const Case cases[] = {
      {"production", true, false, ""},
      {"Production", true, false, ""},
      {"PRODUCTION", true, false, ""},
      {"Development", false, true, ""},
      {"staging", false, false, "Warning: APP_ENVIRONMENT \"staging" + tail},
      {"", false, false, "Warning: APP_ENVIRONMENT \"" + tail},
      {"prod\r\nX: y", false, false, "Warning: APP_ENVIRONMENT \"prod??X: y" + tail},
      {std::string(50, 'p'), false, false, "Warning: APP_ENVIRONMENT \"" + std::string(40, 'p') + "..." + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TearDown();
    SetUp();
    Set({{"APP_ENVIRONMENT", c.value}});
    const config::Config cfg = config::load();
    // The record keeps the value exactly as given; only its logged form is changed and shortened.
    EXPECT_EQ(cfg.App.Environment, c.value);
    EXPECT_EQ(config::IsProduction(cfg.App), c.production);
    EXPECT_EQ(config::IsDevelopment(cfg.App), c.development);
    EXPECT_EQ(Entries(), c.entry.empty() ? Strings{kNoDotenv} : (Strings{kNoDotenv, c.entry}));
  }
}

TEST_F(ConfigLoad, DotenvCompletesButNeverOverridesTheEnvironment) {
  // Mixes CRLF and LF line ends, an export prefix, an empty value and single quotes, inside which
  // # does not start a comment.
  WriteDotenv("SERVER_PORT=4000\r\nexport SERVER_HOST=file-host\nDB_PASSWORD='p@ss:w#rd'\nDB_NAME=\n");
  Set({{"SERVER_PORT", "5000"}, {"DB_NAME", ""}});
  const config::Config c = config::load();
  EXPECT_EQ(Entries(), Strings{});
  // Both sources name the port, and 5000 from the environment wins over 4000 from the file. The
  // host is only in the file and is taken from there.
  EXPECT_EQ(c.Server.Port, 5000);
  EXPECT_EQ(c.Server.Host, "file-host");
  EXPECT_EQ(c.Database.Password, "p@ss:w#rd");
  EXPECT_EQ(c.Database.Name, "");
}

TEST_F(ConfigLoad, UnparsableDotenvIsLoggedAndNotApplied) {
  WriteDotenv("SERVER_PORT=4000\nDB_PASSWORD=\"secret\n");
  const config::Config c = config::load();
  // The entry gives the line number and the kind of error but not the text of the line, which here
  // holds a password.
  EXPECT_EQ(Entries(), Strings{"ERROR not possible to load env: parse .env: line 2: unclosed double quote"});
  EXPECT_EQ(c.Server.Port, 3000);
  // The process environment must stay untouched too, not just the record.
  EXPECT_EQ(std::getenv("SERVER_PORT"), nullptr);
}

TEST_F(ConfigLoad, LoadEnvFillsNestedRecords) {
  Set({{"OAUTH_GOOGLE_CLIENT_ID", "client"}, {"Scopes", "a,b"}});
  config::OAuthConfig oauth;
  // Called directly, without load, on the outer record: the variables and the default token URL
  // must reach the Google record inside it.
  ASSERT_TRUE(config::loadEnv(oauth).has_value());
  EXPECT_EQ(oauth.Google.ClientID, "client");
  EXPECT_EQ(oauth.Google.Scopes, (Strings{"a", "b"}));
  EXPECT_EQ(oauth.Google.TokenURL, "https://oauth2.googleapis.com/token");
}

TEST_F(ConfigLoad, ProcessWideRecordIsLoadedOnce) {
  Set({{"SERVER_PORT", "4100"}});
  // This has to be the first Init in the process, because the record outlives the fixture and
  // TearDown does not reset it. The other tests here use load or loadEnv and leave it alone.
  config::Init();
  Set({{"SERVER_PORT", "4200"}});
  config::Init();
  const config::Config& first = config::Get();
  EXPECT_EQ(first.Server.Port, 4100);
  EXPECT_EQ(&config::Get(), &first);
  // A single entry shows that the second Init did not even look for a .env again.
  EXPECT_EQ(Entries(), Strings{kNoDotenv});
}

TEST(ConfigEnvTag, SplitsAtTheFirstCommaOnly) {
  struct Case {
    std::string tag, name;
    std::optional<std::string> fallback;
  };
  // No comma means no default at all, while a trailing comma means an empty one; the two must stay
  // distinct. A tag may also have a default without a name, as ",disable" does.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"DB_PORT", "DB_PORT", std::nullopt},
      {",disable", "", "disable"},
      {"I18N_LANGS,en,pl", "I18N_LANGS", "en,pl"},
      {"EMAIL_FROM_NAME,", "EMAIL_FROM_NAME", ""},
  };
  for (const auto& c : cases) {
    const config::EnvTag t = config::parseEnvTag(c.tag);
    EXPECT_EQ(t.name, c.name) << c.tag;
    EXPECT_EQ(t.defaultValue ? std::optional<std::string>(*t.defaultValue) : std::nullopt, c.fallback) << c.tag;
  }
}

TEST(ConfigSetValue, NumbersAndTruthValues) {
  struct Case {
    std::string val;
    std::optional<std::int64_t> want;
    std::string error;
  };
  // The limits themselves pass and one step beyond either fails as out of range, not as bad
  // syntax. 007 is decimal 7. In the last row the newline and the byte 0xff, which is not valid
  // UTF-8, are escaped in the message, while the valid two-byte letter stays as it is.
  const Case ints[] = {
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"007", 7, ""},
      {"9223372036854775808", std::nullopt,
       "env K: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", std::nullopt,
       "env K: strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"1_000", std::nullopt, "env K: strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"-", std::nullopt, "env K: strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", std::nullopt, "env K: strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1\n\xff\xc3\xa9", std::nullopt, "env K: strconv.ParseInt: parsing \"1\\n\\xff\xc3\xa9\": invalid syntax"},
  };
  for (const auto& c : ints) {
    // A value no row asks for, so a field left alone can be told from one that was written.
    std::int64_t field = 42;
    // The pointer's type picks the conversion: an integer here, a truth value in the loops below.
    auto r = config::setValue(&field, c.val, "K");
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.val << ": " << r.error().Text();
      EXPECT_EQ(field, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.val;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(field, 42) << "a failed conversion leaves the field alone";
    }
  }

  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected value, so a call that reports success without writing
    // is caught.
    bool field = false;
    EXPECT_TRUE(config::setValue(&field, v, "K").has_value() && field) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool field = true;
    EXPECT_TRUE(config::setValue(&field, v, "K").has_value() && !field) << v;
  }
  // Only the listed spellings count: True and TRUE pass but tRUE does not, and a trailing blank is
  // not trimmed.
  for (std::string v : {"yes", "tRUE", "", "1 "}) {
    bool field = false;
    auto r = config::setValue(&field, v, "K");
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error().Text(), "env K: strconv.ParseBool: parsing \"" + v + "\": invalid syntax");
  }
}

TEST(ConfigDuration, Syntax) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
    std::string error;
  };
  // The longest duration is INT64_MAX nanoseconds, or 2562047h47m16.854775807s; 2562048h is past
  // it, and the negative side reaches one nanosecond further. The sum of the parts is checked as
  // well: two parts of 2^63 make 2^64, which would wrap to 0 in 64 bits. Fraction digits below a
  // nanosecond are dropped. A unit runs on to the next digit or dot, so in "1s " it includes the
  // blank.
  const Case cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"+5s", 5s, ""},
      {"1.5h", 90min, ""},
      {"2h45m", 165min, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, ""},
      {"0.000000001s", 1ns, ""},
      {"1.0000000000000000000001s", 1s, ""},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX), ""},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN), ""},
      {"9223372036854775808ns", std::nullopt, "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", std::nullopt, "time: invalid duration \"2562048h\""},
      {"9223372036854775807ns1ns", std::nullopt, "time: invalid duration \"9223372036854775807ns1ns\""},
      {"-9223372036854775808ns9223372036854775808ns", std::nullopt,
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
      {"30", std::nullopt, "time: missing unit in duration \"30\""},
      {"1h30", std::nullopt, "time: missing unit in duration \"1h30\""},
      {"1d", std::nullopt, "time: unknown unit \"d\" in duration \"1d\""},
      {"1\xc2\xb5", std::nullopt, "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"", std::nullopt, "time: invalid duration \"\""},
      {"-", std::nullopt, "time: invalid duration \"-\""},
      {".s", std::nullopt, "time: invalid duration \".s\""},
      {" 1s", std::nullopt, "time: invalid duration \" 1s\""},
      {"1s ", std::nullopt, "time: unknown unit \"s \" in duration \"1s \""},
      {"s", std::nullopt, "time: invalid duration \"s\""},
  };
  for (const auto& c : cases) {
    auto got = config::ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// The README's configuration table row of a setting, as its table in config.cpp states it.
std::string ReadmeRow(const config::Setting& s) {
  // A default, even an empty one, is shown in backquotes. Without one the cell reads none, or none
  // (0) for an integer, which then stays zero.
  std::string fallback = s.defaultValue ? "`" + std::string(*s.defaultValue) + "`" : "none";
  if (!s.defaultValue && s.integer) fallback += " (0)";
  return "| `" + std::string(s.variable) + "` | " + fallback + " | " + std::string(s.meaning) + " |";
}

// The rows of the table under "## Configuration" in README.md, by variable.
std::map<std::string, std::string> ReadmeRows() {
  // If the file cannot be opened, the loop ends at once and the map is empty, which the caller
  // reports as a missing table.
  std::ifstream in(testsupport::SourceDir() + "/README.md");
  std::map<std::string, std::string> rows;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    // Any other second-level heading ends the section. A deeper one starts with ### and does not
    // match, so a table below it still counts.
    if (line.starts_with("## ")) inSection = line == "## Configuration";
    if (!inSection || !line.starts_with("| `")) continue;
    // 3 is the length of the row's opening. For DB_PORT the closing backquote is at 10, so the
    // name is the 7 characters from 3.
    const auto end = line.find('`', 3);
    if (end != std::string::npos) rows.emplace(line.substr(3, end - 3), line);
  }
  return rows;
}

TEST(ConfigReadme, TableListsEveryVariableWithItsDefaultAndMeaning) {
  const std::vector<config::Setting> settings = config::Settings();
  const std::map<std::string, std::string> readme = ReadmeRows();
  // Stops here, since an unreadable file or renamed heading would otherwise report each variable
  // as missing.
  ASSERT_FALSE(readme.empty()) << "no configuration table in README.md";
  std::string table;  // what the README should list, to paste into it
  std::set<std::string> variables;
  for (const config::Setting& s : settings) {
    const std::string variable(s.variable);
    SCOPED_TRACE(variable);
    EXPECT_TRUE(variables.insert(variable).second) << "read twice";
    EXPECT_FALSE(s.meaning.empty());
    const auto row = readme.find(variable);
    if (row == readme.end()) {
      ADD_FAILURE() << "missing from README.md";
    } else {
      EXPECT_EQ(row->second, ReadmeRow(s));
    }
    table += "\n" + ReadmeRow(s);
  }
  // The opposite direction: finds rows left in the README for variables that are no longer read.
  for (const auto& [variable, row] : readme) {
    EXPECT_TRUE(variables.contains(variable))
        << "README.md lists " << variable << ", which the configuration does not read";
  }
  EXPECT_EQ(readme.size(), settings.size()) << "the table in config.cpp's order:" << table;
}

TEST(ConfigDSN, InsertsTheValuesAsTheyAre) {
  config::DatabaseConfig db;
  db.User = "kelvra";
  // Contains both separators of the DSN, : and @, to show that they go in without any escaping.
  db.Password = "p:w@d";
  db.Host = "127.0.0.1";
  db.Port = 3307;
  db.Name = "app";
  EXPECT_EQ(db.GetDSN(), "kelvra:p:w@d@tcp(127.0.0.1:3307)/app?charset=utf8mb4&parseTime=True&loc=Local");
}

}  // namespace
