// The mails end to end into a real SMTP server (Debian's aiosmtpd with its default limits, run by
// Debian's own python3) that insists on STARTTLS and AUTH, read back by Python's email package in
// its strict mode, and their HTML judged by html-validate: the three messages as the seeded
// translations render them, and again with a translated paragraph of 3,000 characters and a long
// translated subject, which no line of the protocol may carry as it stands.

#include "db/mariadb.h"
#include "service/emailService/service.h"
#include "service/emailService/templates.h"
#include "service/langsService/service.h"
#include "support/command.h"
#include "support/judges.h"
#include "support/mail_decode.h"
#include "support/paths.h"
#include "support/proclog_capture.h"
#include "support/server_process.h"
#include "support/test_database.h"
#include "support/test_pki.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/translations_store.h"

#include <async/run_sync.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using service::emailService::EmailService;

// Debian's interpreter, which sees Debian's python3-aiosmtpd (a version manager's python3 may be
// first on PATH and not see it).
const std::string kPython = "/usr/bin/python3";
// A space, a colon and a non-ASCII letter, so that the login is tested with characters that a
// careless encoding would change.
const std::string kPassword = "pa ss:wörd";
// At 64 characters the token makes each link longer than a mail line may be: the verification link
// has 23 + 23 + 64 = 110 characters against the limit of 78 checked in Judged.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBaseURL = "https://app.kelvra.test";

// A file that does not exist yet reads as empty text, which lets Received poll before the first
// message is written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A paragraph of `n` characters (not octets) of Polish text with markup characters in it.
std::string Paragraph(std::size_t n) {
  const std::string words[] = {"Zażółć ", "gęślą ", "jaźń ", "& ", "<b> ", "a=b ", "\"cytat\" ", "...", "łódź, "};
  std::string out;
  std::size_t chars = 0;
  // The words are repeated in turn until `n` characters are out; the last one may be cut short,
  // but only between characters.
  for (std::size_t i = 0; chars < n; ++i) {
    const std::string& w = words[i % std::size(words)];
    for (std::size_t k = 0; k < w.size() && chars < n; ++k) {
      out += w[k];
      // An octet of the form 10xxxxxx continues a UTF-8 character and is not counted. For "ż" (C5
      // BC), C5 counts as one character and the inner loop adds BC without counting, so reaching
      // `n` can never split a character.
      if ((static_cast<unsigned char>(w[k]) & 0xC0) != 0x80) ++chars;
      // Finish the character just begun.
      while (k + 1 < w.size() && (static_cast<unsigned char>(w[k + 1]) & 0xC0) == 0x80) out += w[++k];
    }
  }
  return out;
}

// Each test gets its own certificates and its own receiver process, so message numbers start at 1
// every time. SetUp brings the server up and fills cfg_ with matching credentials; tests send
// through EmailService, fetch the record with Received and pass it to Judged for the checks common
// to all mails.
class EmailAiosmtpd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Probing the import first gives a clear message about the missing package instead of a server
    // that never reports that it is listening.
    const auto probe = testsupport::RunCommand({kPython, "-c", "import aiosmtpd"});
    if (probe.status != 0) FAIL() << "python3-aiosmtpd is missing (scripts/deps installs it): " << probe.output;

    pki_ = std::make_unique<testsupport::TestPki>(testsupport::MakeTestPki({"localhost"}, {"127.0.0.1"}));
    ca_ = std::make_unique<testsupport::TempFile>("ca.pem", pki_->ca.certPem);
    cert_ = std::make_unique<testsupport::TempFile>("server.pem", pki_->server.certPem);
    key_ = std::make_unique<testsupport::TempFile>("server.key", pki_->server.keyPem);
    // OpenSSL reads its default trusted certificates from this variable. Without it the client
    // would not accept the server's certificate, which the test CA issued, and STARTTLS would
    // fail.
    setenv("SSL_CERT_FILE", ca_->Path().c_str(), 1);
    receiver_ = std::make_unique<testsupport::ServerProcess>(testsupport::ServerProcess::Options{
        .binary = kPython,
        .args = {testsupport::SourceDir() + "/tests/tools/smtp_receiver.py", cert_->Path(), key_->Path(), "mailer",
                 kPassword, "received.jsonl"},
        .env = {},
        .workdir = ""});
    // The server chooses its port and announces it on stderr, so nothing can be read from there
    // before this line has appeared.
    ASSERT_TRUE(receiver_->WaitForStderr("LISTENING ")) << receiver_->Stderr();
    const std::string err = receiver_->Stderr();
    cfg_.SMTPHost = "localhost";
    // "LISTENING " is 10 characters long, so the number starts right behind it; std::stoi stops at
    // the first character that is not a digit.
    cfg_.SMTPPort = std::stoi(err.substr(err.find("LISTENING ") + 10));
    cfg_.SMTPUser = "mailer";
    cfg_.SMTPPassword = kPassword;
    cfg_.FromEmail = "noreply@kelvra.test";
    // The name is not ASCII, so the From header has to be encoded; Judged compares it after
    // decoding.
    cfg_.FromName = "Zespół Velmora";
    cfg_.AdminEmail = "admin@kelvra.test";
    cfg_.Enabled = true;
    cfg_.SMTPTimeout = std::chrono::seconds(30);
  }
  void TearDown() override {
    // The environment variable, the translations and the database handle belong to the whole
    // process and would otherwise carry over into later tests.
    unsetenv("SSL_CERT_FILE");
    utils::i18n::TransStore().LoadTranslations({});
    db::SetForTesting(nullptr);
  }

  // The n-th message the receiver took (counting from 1), as one JSON record.
  nlohmann::json Received(std::size_t n) {
    const std::string output = receiver_->Workdir() + "/received.jsonl";
    // 600 rounds of 50 ms give a message about 30 seconds to arrive.
    for (int i = 0; i < 600; ++i) {
      std::istringstream lines(ReadFile(output));
      std::vector<std::string> all;
      for (std::string line; std::getline(lines, line);) all.push_back(line);
      if (all.size() >= n) return nlohmann::json::parse(all[n - 1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A function that returns a value cannot use a fatal assertion, so the failure is recorded and
    // an empty object returned.
    ADD_FAILURE() << "message " << n << " never arrived\n" << receiver_->Stderr();
    return nlohmann::json::object();
  }

  // The record's parse, checked for what every message must show.
  static nlohmann::json Judged(const nlohmann::json& record) {
    // Returns the parsed part of the record even when the parser failed, so callers must check for
    // "error" before they look up fields.
    EXPECT_EQ(record.at("mail_from"), "noreply@kelvra.test");
    EXPECT_TRUE(record.at("tls").get<bool>());
    EXPECT_TRUE(record.at("authenticated").get<bool>());
    const auto& parsed = record.at("parsed");
    EXPECT_FALSE(parsed.contains("error")) << parsed.value("error", "");
    // The lookups below use at(), which throws on a missing key, so a message that could not be
    // parsed stops here.
    if (parsed.contains("error")) return parsed;
    EXPECT_EQ(parsed.at("defects"), nlohmann::json::array());
    // Content-Type: text/html; charset=utf-8, as the parser reads it.
    EXPECT_EQ(parsed.at("content_type"), "text/html");
    EXPECT_EQ(parsed.at("charset"), "utf-8");
    // 78 characters, without the line end, is the length the mail format recommends as a maximum.
    EXPECT_LE(parsed.at("longest_line").get<int>(), 78);
    const auto& h = parsed.at("headers");
    EXPECT_EQ(h.value("From", ""), "Zespół Velmora <noreply@kelvra.test>");
    EXPECT_EQ(h.value("MIME-Version", ""), "1.0");
    EXPECT_EQ(h.value("Content-Transfer-Encoding", ""), "quoted-printable");
    EXPECT_TRUE(h.value("Message-ID", "").ends_with("@kelvra.test>")) << h.dump();
    const double sent = parsed.value("date_epoch", 0.0);
    const double now = static_cast<double>(std::time(nullptr));
    // Allows ten minutes of delay and one second of clock rounding. A missing date reads as 0 and
    // falls outside the window.
    EXPECT_TRUE(sent > now - 600 && sent <= now + 1) << h.dump();
    // The raw message crossed the wire in ASCII: the server never offered SMTPUTF8.
    for (char c : testsupport::DecodeBase64(record.at("content_b64").get<std::string>()).value_or("")) {
      // The cast matters where char is signed: an octet such as 0xC5 would be negative there and
      // pass as less than 0x80.
      EXPECT_LT(static_cast<unsigned char>(c), 0x80);
      // One failure is enough; going on would report every further octet of the same text.
      if (static_cast<unsigned char>(c) >= 0x80) break;
    }
    return parsed;
  }

  // Members are destroyed in reverse order, so receiver_ goes before the certificate and key files
  // whose paths it was given.
  std::unique_ptr<testsupport::TestPki> pki_;
  std::unique_ptr<testsupport::TempFile> ca_, cert_, key_;
  std::unique_ptr<testsupport::ServerProcess> receiver_;
  // Describes the running receiver. Tests that need other settings change a copy.
  config::EmailConfig cfg_;
};

TEST_F(EmailAiosmtpd, AHandWrittenMessageArrivesAsWritten) {
  const EmailService svc(cfg_);
  // In SMTP a line with a single dot ends the message, and a dot at the start of a line is removed
  // by the receiver. Both kinds must be protected on the way for the text to arrive unchanged,
  // including the paragraph after the lone dot.
  const std::string body = "<p>Zażółć gęślą jaźń</p>\r\n.leading dot\r\n.\r\n<p>end</p>";
  auto sent = async::RunSync(svc.SendEmail("user@example.test", "Wiadomość testowa", body));
  ASSERT_TRUE(sent) << sent.error().Text() << "\n" << receiver_->Stderr();
  const auto record = Received(1);
  EXPECT_EQ(record.at("rcpt_tos"), nlohmann::json::array({"user@example.test"}));
  const auto parsed = Judged(record);
  ASSERT_FALSE(parsed.contains("error"));
  EXPECT_EQ(parsed.at("headers").value("To", ""), "user@example.test");
  EXPECT_EQ(parsed.at("headers").value("Subject", ""), "Wiadomość testowa");
  EXPECT_EQ(parsed.at("html"), body);
}

// The real server's refusal reaches the operator, without the address, the token or the password.
TEST_F(EmailAiosmtpd, ARefusedMailIsLoggedWithTheServersReply) {
  auto cfg = cfg_;
  cfg.SMTPPassword = "wrong password";
  testsupport::ProclogCapture log;
  // The temporary EmailService lives until the end of this full expression, and RunSync has
  // finished the task by then.
  auto sent = async::RunSync(EmailService(cfg).SendVerificationEmail("anna@example.test", kToken, kBaseURL, "pl"));
  ASSERT_FALSE(sent);
  const auto errors = log.Errors();
  ASSERT_EQ(errors.size(), 1u) << log.Text();
  EXPECT_EQ(errors[0],
            "ERROR email not sent message=verification recipient_domain=example.test error=\"failed to send email: "
            "smtp: AUTH refused: 535 5.7.8 Authentication credentials invalid\"");
  // Searches the whole captured log and not just the error line. Of the recipient only the domain
  // may appear, so "anna" must not be found.
  for (const std::string& secret : {std::string("anna"), kToken, std::string("wrong password"), kPassword}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
  }
}

TEST_F(EmailAiosmtpd, EveryMailArrivesIntactAndValidWithSeededAndLongTexts) {
  std::unique_ptr<testsupport::TestDatabase> db;
  KELVRA_TEST_DATABASE_OR_SKIP(db);
  auto seeded = db->ApplySqlFile(testsupport::SourceDir() + "/db/seed/translations.sql");
  ASSERT_TRUE(seeded) << seeded.error().Text();
  // LoadTranslations takes no database argument, so the seeded database has to be installed as the
  // process-wide handle before it is called.
  db::SetForTesting(db->Shared());
  ASSERT_TRUE(async::RunSync(service::langsService::LangSrv.LoadTranslations()));

  struct Mail {
    std::string name;
    std::string subject;
    std::string html;
    std::string to = "anna@example.test";
  };
  // What each mail should look like, in the order of sending. Each sendAll adds six entries, so
  // mails[0] to mails[5] are the seeded ones and mails[6] to mails[11] the long ones.
  std::vector<Mail> mails;
  const EmailService svc(cfg_);
  const std::string verifyLink = kBaseURL + "/pl/verify-email?token=" + kToken;
  const std::string resetLink = kBaseURL + "/pl/reset-password?token=" + kToken;
  // The expected subject and HTML are rendered right after each send, from the same translations,
  // because the second round changes them. An ASSERT in here leaves only the lambda, which is why
  // HasFatalFailure is checked after each call.
  auto sendAll = [&](const std::string& tag) {
    using namespace service::emailService;
    const auto pl = async::RunSync(getLangID("pl"));
    ASSERT_TRUE(async::RunSync(svc.SendVerificationEmail("anna@example.test", kToken, kBaseURL, "pl")));
    mails.push_back({tag + "-verification", utils::i18n::TForLang(pl, "email.email_verification_subject"),
                     verificationEmailTemplate(verifyLink, pl)});
    ASSERT_TRUE(async::RunSync(svc.SendPasswordResetEmail("anna@example.test", kToken, kBaseURL, "pl")));
    mails.push_back({tag + "-reset", utils::i18n::TForLang(pl, "email.email_password_reset_subject"),
                     passwordResetEmailTemplate(resetLink, pl)});
    // This one goes to the configured administrator and not to the new user; its subject is a
    // constant, so the long subjects below do not touch it.
    ASSERT_TRUE(async::RunSync(svc.SendNewUserAdminNotification("anna@example.test", "Anna Łęcka", kBaseURL)));
    mails.push_back({tag + "-notice", std::string(kAdminNotificationSubject),
                     newUserAdminNotificationTemplate("anna@example.test", "Anna Łęcka", kBaseURL),
                     "admin@kelvra.test"});
    ASSERT_TRUE(async::RunSync(svc.SendPasswordChangedEmail("anna@example.test", "pl")));
    mails.push_back({tag + "-password-changed", utils::i18n::TForLang(pl, "email.email_password_changed_subject"),
                     AccountNoticeEmailTemplate("password_changed", {}, pl)});
    ASSERT_TRUE(async::RunSync(svc.SendEmailChangeEmail("anna@example.test", kToken, kBaseURL, "pl")));
    mails.push_back({tag + "-email-change", utils::i18n::TForLang(pl, "email.email_change_subject"),
                     AccountNoticeEmailTemplate("change", kBaseURL + "/pl/confirm-email?token=" + kToken, pl)});
    ASSERT_TRUE(async::RunSync(svc.SendEmailChangeNotice("anna@example.test", "pl")));
    mails.push_back({tag + "-email-change-notice", utils::i18n::TForLang(pl, "email.email_change_notice_subject"),
                     AccountNoticeEmailTemplate("change_notice", {}, pl)});
  };
  sendAll("seeded");
  ASSERT_FALSE(HasFatalFailure());

  // More than 3,000 octets in one paragraph, while an SMTP text line may hold at most 998 before
  // its line end, so the body has to be broken up and joined again exactly.
  const std::string longText = Paragraph(3000);
  for (const char* key :
       {"email_verification_message1", "email_password_reset_message1", "email_admin_notification_title",
        "email_password_changed_message1", "email_change_message1", "email_change_notice_message1"}) {
    // The backticks are needed because KEY is a reserved word in MariaDB.
    ASSERT_TRUE(
        db->Pool().Exec("UPDATE kelvra_translations SET data = ? WHERE lang_id = 2 AND `key` = ?", {longText, key}));
  }
  for (const char* key : {"email_verification_subject", "email_password_reset_subject",
                          "email_password_changed_subject", "email_change_subject", "email_change_notice_subject"}) {
    // An encoded word in a header may be at most 75 characters long, so 150 characters need
    // several of them on folded lines, and the decoded subject must still come out whole.
    ASSERT_TRUE(db->Pool().Exec("UPDATE kelvra_translations SET data = ? WHERE lang_id = 2 AND `key` = ?",
                                {Paragraph(150), key}));
  }
  // Mails are rendered from the texts loaded into the store, so the updated rows have no effect
  // until they are loaded again.
  ASSERT_TRUE(async::RunSync(service::langsService::LangSrv.LoadTranslations()));
  sendAll("long");
  ASSERT_FALSE(HasFatalFailure());

  std::vector<std::unique_ptr<testsupport::TempFile>> files;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(mails[i].name);
    // Each send has finished before the next starts, so the records stand in the order of `mails`.
    // Received counts from 1: mails[6], the first long one, is message 7.
    const auto record = Received(i + 1);
    const auto parsed = Judged(record);
    ASSERT_FALSE(parsed.contains("error"));
    EXPECT_EQ(parsed.at("headers").value("Subject", ""), mails[i].subject);
    EXPECT_EQ(parsed.at("headers").value("To", ""), mails[i].to);
    EXPECT_EQ(parsed.at("html").get<std::string>(), mails[i].html);
    // The files stay in the vector until html-validate has read them, since it is given only their
    // paths.
    files.push_back(std::make_unique<testsupport::TempFile>(mails[i].name + ".html", parsed.at("html")));
  }
  // Expected and received texts come from the same store, so the comparisons above would also hold
  // if the update had never reached it. This shows that the second round really used the long
  // paragraph.
  EXPECT_EQ(utils::i18n::TForLang(2, "email.email_verification_message1"), longText);

  // Comes last, so that the checks of delivery and content have already run where the validator is
  // not installed.
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kHtmlValidate);
  const std::string source = testsupport::SourceDir();
  std::vector<std::string> argv = {"node", source + "/tests/node_modules/html-validate/bin/html-validate.mjs",
                                   "--config", source + "/tests/tools/email-htmlvalidate.json"};
  // All twelve pages go to one run of the validator, and its output is shown if the exit status is
  // not 0.
  for (const auto& f : files) argv.push_back(f->Path());
  const auto result = testsupport::RunCommand(argv, source);
  EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
