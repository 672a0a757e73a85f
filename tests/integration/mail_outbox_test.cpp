// The mail outbox end to end, through real server processes on one database: a request queues its
// mail and answers; the senders deliver each mail once across instances, wait out an SMTP server
// that is down, never hold a reply behind a stalled one, and give up on a refusal for good.

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/smtp_stand_in.h"

#include "db/repo_handle.h"
#include "model/outbox_mail.h"
#include "repository/mail_outbox_repo.h"
#include "service/emailService/outbox_seal.h"

#include <async/run_sync.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::AuthStack;
using testsupport::ExtraServer;
using testsupport::HttpResponse;
using testsupport::SmtpStandIn;

constexpr const char* kPassword = "Str0ng-Passw0rd!";
// The key the quick servers seal with.
constexpr const char* kOutboxKeyHex = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";

service::emailService::OutboxKey QuickKey() {
  return service::emailService::OutboxKeyFrom(kOutboxKeyHex, "").value_or(service::emailService::OutboxKey{});
}

std::string Hex(const service::emailService::OutboxKey& key) {
  std::string out;
  for (const unsigned char byte : key) out += fmt::format("{:02x}", byte);
  return out;
}

std::string RegisterBody(const std::string& email) {
  return nlohmann::json{
      {"first_name", "Ann"},           {"last_name", "Lee"}, {"email", email}, {"password", kPassword},
      {"confirm_password", kPassword}, {"lang", "en"}}
      .dump();
}

// The value of the sample line that starts with `series` followed by a space, or -1.
double Sample(const std::string& page, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + page).find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(page.c_str() + at + key.size() - 1, nullptr);
}

std::string Scrape(int metricsPort) {
  auto r = testsupport::Fetch(static_cast<std::uint16_t>(metricsPort), "GET", "/metrics");
  return r ? r->body : std::string{};
}

class MailOutbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip, failure;
    stack_ = AuthStack::Start(&skip, &failure);
    if (!stack_ && !skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(stack_) << failure;
  }

  // The stack's own server sends to the stack's stand-in; stopped, only the servers a test starts
  // take mail from the outbox.
  void StopStackServer() {
    stack_->Server().Signal(SIGTERM);
    ASSERT_EQ(stack_->Server().Wait(30s), 0);
  }

  // Settings that make a server poll the outbox often and retry soon, plus `more`.
  static std::map<std::string, std::string> Quick(std::map<std::string, std::string> more) {
    more.emplace("EMAIL_OUTBOX_POLL", "50ms");
    more.emplace("EMAIL_RETRY_BACKOFF", "500ms");
    more.emplace("EMAIL_OUTBOX_KEY", kOutboxKeyHex);
    return more;
  }

  std::uint64_t Rows(const std::string& where) {
    auto row = stack_->DB().Pool().QueryRow("SELECT COUNT(*) FROM kelvra_mail_outbox WHERE " + where);
    return row ? row->Get<std::uint64_t>(0).value_or(0) : 0;
  }

  std::unique_ptr<AuthStack> stack_;
};

TEST_F(MailOutbox, AClaimHoldsAMailUntilItsLeaseEndsAndOnlyTheLatestClaimerSettlesIt) {
  // A sender that died while sending: the mail goes again once its lease has run out.
  StopStackServer();
  const repository::MailOutboxRepo repo{db::RepoHandle(stack_->DB().Pool())};
  const auto t0 = std::chrono::system_clock::now();
  model::OutboxMail mail;
  mail.Message = "password_reset";
  mail.Recipient = testsupport::UniqueEmail("outbox-lease");
  mail.Subject = "Reset";
  mail.Body = "<p>token</p>";
  ASSERT_TRUE(async::RunSync(repo.Add(mail, t0)));

  auto first = async::RunSync(repo.Claim(t0, t0 + 60s, 1, 5));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().Body, mail.Body);
  auto during = async::RunSync(repo.Claim(t0 + 59s, t0 + 120s, 2, 5));
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->empty());
  auto after = async::RunSync(repo.Claim(t0 + 61s, t0 + 120s, 3, 5));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);

  // The first claimer's late settling changes nothing; the latest claimer's does.
  const std::uint64_t id = after->front().ID;
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late);
    const std::uint64_t claim = late ? 1 : 3;
    EXPECT_EQ(async::RunSync(repo.Retry(id, claim, t0 + 200s)).value_or(!late), !late);
  }
  EXPECT_EQ(async::RunSync(repo.Delete(id, 3)).value_or(true), false);  // a retried mail is unclaimed
  auto retried = async::RunSync(repo.Claim(t0 + 200s, t0 + 300s, 4, 5));
  ASSERT_TRUE(retried);
  ASSERT_EQ(retried->size(), 1u);
  EXPECT_EQ(retried->front().Attempts, 1u);
  EXPECT_EQ(async::RunSync(repo.MarkFailed(id, 3)).value_or(true), false);
  EXPECT_EQ(async::RunSync(repo.MarkFailed(id, 4)).value_or(false), true);
  EXPECT_EQ(Rows("state = 'failed' AND body = ''"), 1u);
  EXPECT_EQ(async::RunSync(repo.CountQueued()).value_or(1), 0u);
}

TEST_F(MailOutbox, AVerificationMailWaitsOutAnSmtpServerThatIsDownForThirtySeconds) {
  StopStackServer();
  const int smtpPort = testsupport::FreePort();
  const int metricsPort = testsupport::FreePort();
  const ExtraServer server(
      *stack_, Quick({{"EMAIL_SMTP_PORT", std::to_string(smtpPort)}, {"METRICS_PORT", std::to_string(metricsPort)}}));
  ASSERT_TRUE(server) << server.Failure();
  const std::string email = testsupport::UniqueEmail("outbox-down");

  // Nothing listens on the SMTP port: the registration answers, its mail stays queued.
  const HttpResponse registered = server.PostJSON("/api/v1/public/auth/register", RegisterBody(email));
  ASSERT_EQ(registered.status, 201) << registered.body;
  ASSERT_TRUE(testsupport::Eventually([&] {
    return server.Process().Stderr().find("ERROR email delayed message=verification") != std::string::npos;
  })) << server.Process().Stderr();
  std::this_thread::sleep_for(30s);
  const std::string whileDown = Scrape(metricsPort);
  EXPECT_GE(Sample(whileDown, R"(kelvra_mails_retried_total{message="verification"})"), 1) << whileDown;
  EXPECT_EQ(Sample(whileDown, R"(kelvra_mails_sent_total{message="verification"})"), -1) << whileDown;
  EXPECT_EQ(Sample(whileDown, "kelvra_mail_queue_depth"), 1) << whileDown;
  EXPECT_EQ(Rows("state = 'queued'"), 1u);
  // Every byte the row holds, as a reader of the table sees it.
  auto stored = stack_->DB().Pool().QueryRow(
      "SELECT CONCAT_WS('|', id, message, recipient, subject, body, request_id, state, attempts, created_at, due_at) "
      "FROM kelvra_mail_outbox WHERE recipient = ?",
      sql::Params{email});
  ASSERT_TRUE(stored);
  const std::string storedRow = stored->Get<std::string>(0).value_or("");
  ASSERT_NE(storedRow.find(email), std::string::npos) << storedRow;

  // Back on the same port: the mail arrives, and its link completes the registration.
  SmtpStandIn smtp({}, "127.0.0.1", smtpPort);
  const auto sessions = smtp.WaitForSessions(1, 90s);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].rcptTo, "<" + email + ">");
  const auto token = testsupport::LinkToken(sessions[0].mail.body, "verify-email");
  ASSERT_TRUE(token) << sessions[0].mail.body;
  const HttpResponse completed =
      server.PostJSON("/api/v1/public/auth/complete-registration", nlohmann::json{{"token", *token}}.dump());
  EXPECT_EQ(completed.status, 201) << completed.body;
  // The row held neither the token nor the link, and the key reached no log.
  EXPECT_EQ(storedRow.find(*token), std::string::npos) << storedRow;
  EXPECT_EQ(storedRow.find("verify-email"), std::string::npos) << storedRow;
  EXPECT_EQ(server.Process().Stderr().find(kOutboxKeyHex), std::string::npos);

  // The sent mail's row, which held the token, is gone.
  EXPECT_TRUE(testsupport::Eventually([&] { return Rows("message = 'verification'") == 0; }));
  EXPECT_TRUE(testsupport::Eventually([&] {
    const std::string page = Scrape(metricsPort);
    return Sample(page, R"(kelvra_mails_sent_total{message="verification"})") == 1 &&
           Sample(page, "kelvra_mail_queue_depth") == 0;
  })) << Scrape(metricsPort);
  EXPECT_EQ(Sample(Scrape(metricsPort), R"(kelvra_mails_failed_total{message="verification"})"), -1);
}

TEST_F(MailOutbox, TwoInstancesOnOneDatabaseDeliverEachMailOnce) {
  // The stack's server and one more, both sending to the stack's stand-in, polling often.
  const ExtraServer second(*stack_, Quick({}));
  ASSERT_TRUE(second) << second.Failure();
  const ExtraServer third(*stack_, Quick({}));
  ASSERT_TRUE(third) << third.Failure();
  StopStackServer();

  // Many mails due at the same moment, so that the senders claim side by side.
  constexpr int kMails = 40;
  const repository::MailOutboxRepo repo{db::RepoHandle(stack_->DB().Pool())};
  std::set<std::string> recipients;
  for (int i = 0; i < kMails; ++i) {
    model::OutboxMail mail;
    mail.Message = "verification";
    mail.Recipient = testsupport::UniqueEmail("outbox-once");
    mail.Subject = "Mail " + std::to_string(i);
    auto sealed = service::emailService::SealMail(QuickKey(), mail, "<p>Mail " + std::to_string(i) + "</p>", "");
    ASSERT_TRUE(sealed);
    mail.Body = *sealed;
    ASSERT_TRUE(async::RunSync(repo.Add(mail, std::chrono::system_clock::now())));
    recipients.insert("<" + mail.Recipient + ">");
  }

  // Once the outbox is empty no sender holds a mail any more (a row goes only after its mail).
  ASSERT_TRUE(testsupport::Eventually([&] { return Rows("1 = 1") == 0; })) << Rows("1 = 1") << " left";
  std::map<std::string, int> received;
  for (const auto& session : stack_->Smtp().WaitForSessions(std::numeric_limits<std::size_t>::max(), 2s)) {
    if (recipients.contains(session.rcptTo)) ++received[session.rcptTo];
  }
  EXPECT_EQ(received.size(), recipients.size());
  for (const auto& [rcpt, count] : received) EXPECT_EQ(count, 1) << rcpt;
}

TEST_F(MailOutbox, AStalledSmtpServerHoldsNoReply) {
  // A customer who may reset the password, made while the stack's server still sends.
  const std::string known = testsupport::UniqueEmail("outbox-known");
  ASSERT_TRUE(stack_->VerifiedCustomer(known, kPassword).Contains("access_token"));
  StopStackServer();
  // The stand-in goes first at the end, which ends the stalled exchange and lets the server stop.
  std::unique_ptr<ExtraServer> owned;
  SmtpStandIn stalled({.stall = true});
  owned = std::make_unique<ExtraServer>(
      *stack_, Quick({{"EMAIL_SMTP_PORT", std::to_string(stalled.Port())}, {"EMAIL_SMTP_TIMEOUT", "60s"}}));
  const ExtraServer& server = *owned;
  ASSERT_TRUE(server) << server.Failure();
  const std::string email = testsupport::UniqueEmail("outbox-stall");

  ASSERT_EQ(server.PostJSON("/api/v1/public/auth/register", RegisterBody(email)).status, 201);
  // The sender is inside the exchange with the stalled server now ...
  ASSERT_TRUE(testsupport::Eventually([&] { return stalled.Connections() >= 1; }));
  // ... and the replies that queue mail come back meanwhile, the exchange still open.
  for (const std::string& address : {known, testsupport::UniqueEmail("outbox-unknown")}) {
    SCOPED_TRACE(address);
    const HttpResponse reply =
        server.PostJSON("/api/v1/public/auth/forgot-password", nlohmann::json{{"email", address}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_TRUE(stalled.WaitForSessions(1, 0ms).empty());
  EXPECT_EQ(stalled.Connections(), 1);
  EXPECT_EQ(Rows("message = 'verification'"), 1u);
  EXPECT_EQ(Rows("message = 'password_reset'"), 1u);
}

TEST_F(MailOutbox, ARefusalForGoodIsGivenUpOnceAndKeepsNoToken) {
  StopStackServer();
  SmtpStandIn refusing({.rcptReply = "550 5.1.1 no such user"});
  const int metricsPort = testsupport::FreePort();
  const ExtraServer server(*stack_, Quick({{"EMAIL_SMTP_PORT", std::to_string(refusing.Port())},
                                           {"METRICS_PORT", std::to_string(metricsPort)}}));
  ASSERT_TRUE(server) << server.Failure();
  const std::string email = testsupport::UniqueEmail("outbox-refused");

  const HttpResponse registered =
      server.PostJSON("/api/v1/public/auth/register", RegisterBody(email), {{"X-Request-ID", "outbox-refused-1"}});
  ASSERT_EQ(registered.status, 201) << registered.body;
  ASSERT_TRUE(testsupport::Eventually([&] { return Rows("state = 'failed'") == 1; }));

  EXPECT_EQ(Rows("state = 'failed' AND body = '' AND claim IS NULL"), 1u);
  EXPECT_EQ(Rows("state = 'queued'"), 0u);
  EXPECT_EQ(refusing.WaitForSessions(1).size(), 1u);
  EXPECT_EQ(refusing.Connections(), 1);
  const std::string page = Scrape(metricsPort);
  EXPECT_EQ(Sample(page, R"(kelvra_mails_failed_total{message="verification"})"), 1) << page;
  EXPECT_EQ(Sample(page, R"(kelvra_mails_retried_total{message="verification"})"), -1) << page;
  // Logged as a mail sent at once was, naming the request that queued it and not the address.
  const std::string log = server.Process().Stderr();
  const std::regex entry(
      R"(ERROR email not sent message=verification recipient_domain=x\.test [^\n]*550 5\.1\.1 no such user[^\n]* request_id=outbox-refused-1\n)");
  EXPECT_TRUE(std::regex_search(log, entry)) << log;
  EXPECT_EQ(log.find(email), std::string::npos) << log;
}

TEST_F(MailOutbox, AMailThatDoesNotOpenIsGivenUpAndTheOthersAreSent) {
  StopStackServer();
  // No EMAIL_OUTBOX_KEY: the server seals with the key derived from its JWT secret.
  const auto derived = service::emailService::OutboxKeyFrom("", AuthStack::kJWTSecret);
  ASSERT_TRUE(derived);
  ASSERT_NE(Hex(*derived), Hex(QuickKey()));
  const int metricsPort = testsupport::FreePort();
  const ExtraServer server(*stack_, {{"EMAIL_OUTBOX_POLL", "50ms"}, {"METRICS_PORT", std::to_string(metricsPort)}});
  ASSERT_TRUE(server) << server.Failure();

  constexpr std::string_view kContent = "outbox-content-marker";
  struct Case {
    std::string name;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"sealed under the server's key", true}, {"sealed under another key", false}, {"tampered with", false},
      {"moved to another recipient", false},   {"queued before sealing", false},
  };
  const repository::MailOutboxRepo repo{db::RepoHandle(stack_->DB().Pool())};
  std::map<std::string, bool> expected;  // recipient: sent
  for (const Case& c : cases) {
    model::OutboxMail mail;
    mail.Message = "password_reset";
    mail.Recipient = testsupport::UniqueEmail("outbox-seal");
    mail.Subject = "Reset";
    const std::string body = fmt::format("<p>{} {}</p>", kContent, c.name);
    auto sealed =
        service::emailService::SealMail(c.name == "sealed under another key" ? QuickKey() : *derived, mail, body, "t");
    ASSERT_TRUE(sealed) << c.name;
    mail.Body = *sealed;
    if (c.name == "tampered with") mail.Body[mail.Body.size() - 8] = mail.Body[mail.Body.size() - 8] == 'A' ? 'B' : 'A';
    if (c.name == "moved to another recipient") mail.Recipient = testsupport::UniqueEmail("outbox-moved");
    if (c.name == "queued before sealing") mail.Body = body;
    ASSERT_TRUE(async::RunSync(repo.Add(mail, std::chrono::system_clock::now()))) << c.name;
    expected.emplace("<" + mail.Recipient + ">", c.sent);
  }

  ASSERT_TRUE(testsupport::Eventually([&] { return Rows("state = 'queued'") == 0; })) << server.Process().Stderr();
  EXPECT_EQ(Rows("state = 'failed' AND body = ''"), 4u);
  std::map<std::string, int> received;
  for (const auto& session : stack_->Smtp().WaitForSessions(std::numeric_limits<std::size_t>::max(), 2s)) {
    if (expected.contains(session.rcptTo)) ++received[session.rcptTo];
  }
  for (const auto& [rcpt, sent] : expected) EXPECT_EQ(received[rcpt], sent ? 1 : 0) << rcpt;
  const std::string page = Scrape(metricsPort);
  EXPECT_EQ(Sample(page, R"(kelvra_mails_failed_total{message="password_reset"})"), 4) << page;

  // Given up as failures for good, logged without the mail's content or the key.
  const std::string log = server.Process().Stderr();
  std::size_t entries = 0;
  const std::regex entry(
      R"(ERROR email not sent message=password_reset recipient_domain=x\.test [^\n]*queued mail cannot be opened)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), entry); it != std::sregex_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 4u) << log;
  EXPECT_EQ(log.find(kContent), std::string::npos) << log;
  const HttpResponse settings = server.Request("GET", "/api/v1/settings/");
  ASSERT_EQ(settings.status, 200) << settings.body;
  for (const std::string& shown : {log, settings.body}) {
    EXPECT_EQ(shown.find(Hex(*derived)), std::string::npos);
    EXPECT_EQ(shown.find("EMAIL_OUTBOX_KEY"), std::string::npos);
  }
}

TEST_F(MailOutbox, ATableFromBeforeSealingLosesItsSecretColumnAndItsMailIsGivenUp) {
  StopStackServer();
  // The table as it was: the token in the clear in the body and in a column of its own.
  auto& pool = stack_->DB().Pool();
  ASSERT_TRUE(
      pool.Exec("ALTER TABLE kelvra_mail_outbox ADD COLUMN `secret` VARBINARY(255) NOT NULL DEFAULT '' "
                "AFTER `body`"));
  const std::string email = testsupport::UniqueEmail("outbox-before");
  ASSERT_TRUE(
      pool.Exec("INSERT INTO kelvra_mail_outbox (message, recipient, subject, body, secret, created_at, due_at) "
                "VALUES ('password_reset', ?, 'Reset', '<p>reset-password?token=OLDTOKEN</p>', 'OLDTOKEN', "
                "NOW(3), NOW(3))",
                sql::Params{email}));

  const ExtraServer server(*stack_, Quick({}));
  ASSERT_TRUE(server) << server.Failure();
  ASSERT_TRUE(testsupport::Eventually([&] { return Rows("state = 'failed'") == 1; })) << server.Process().Stderr();
  EXPECT_EQ(Rows("state = 'failed' AND body = ''"), 1u);
  auto column = pool.QueryRow(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
      "table_name = 'kelvra_mail_outbox' AND column_name = 'secret'");
  ASSERT_TRUE(column);
  EXPECT_EQ(column->Get<std::uint64_t>(0).value_or(1), 0u);
  for (const auto& session : stack_->Smtp().WaitForSessions(std::numeric_limits<std::size_t>::max(), 1s)) {
    EXPECT_NE(session.rcptTo, "<" + email + ">");
  }
  EXPECT_EQ(server.Process().Stderr().find("OLDTOKEN"), std::string::npos);
}

}  // namespace
