// The mail sender end to end: language, link, subject and body composed from the seeded
// translations, and the message as an SMTP stand-in on loopback receives it.

#include "db/mariadb.h"
#include "service/emailService/service.h"
#include "service/emailService/templates.h"
#include "service/langsService/service.h"
#include "support/paths.h"
#include "support/proclog_capture.h"
#include "support/server_process.h"
#include "support/smtp_stand_in.h"
#include "support/test_database.h"
#include "utils/i18n/translations_store.h"

#include <async/run_sync.h>
#include <smtp/smtp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using service::emailService::EmailService;
using testsupport::SmtpQuirks;
using testsupport::SmtpStandIn;

// Sixty-four hex digits, long enough to be searched for in the log text. The cases that only check
// how links are put together use "T" instead, which could turn up in ordinary text by chance.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

config::EmailConfig MailConfig(int port, bool enabled = true) {
  config::EmailConfig cfg;
  cfg.SMTPHost = "127.0.0.1";
  cfg.SMTPPort = port;
  cfg.SMTPUser = "mailer";
  cfg.SMTPPassword = "s3cret";
  cfg.FromEmail = "noreply@kelvra.test";
  cfg.FromName = "Velmora";
  cfg.AdminEmail = "admin@kelvra.test";
  cfg.Enabled = enabled;
  cfg.SMTPTimeout = std::chrono::seconds(20);
  return cfg;
}

// The cast matters where char is signed: the UTF-8 byte 0xC5 would be -59 there, compare as less
// than 0x80 and pass for ASCII.
bool AllAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every sending case: the service never touches the network when mail is off or unused.
TEST(EmailServiceOff, DisabledRefusesEverySendWithoutConnecting) {
  SmtpStandIn stand({});
  const auto cfg = MailConfig(stand.Port(), false);
  const EmailService svc(cfg);
  const std::vector<errors::Result<void>> results = {
      async::RunSync(svc.SendEmail("user@example.test", "s", "<p>b</p>")),
      async::RunSync(svc.SendVerificationEmail("user@example.test", kToken, "https://app.test", "en")),
      async::RunSync(svc.SendPasswordResetEmail("user@example.test", kToken, "https://app.test", "")),
      async::RunSync(svc.SendNewUserAdminNotification("user@example.test", "User", "https://app.test")),
  };
  // The error is read only after the assertion, as a successful result holds none. The text is
  // compared whole, which also shows that this refusal lacks the "failed to send email: " prefix
  // that the other failures have.
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "email service is disabled");
    EXPECT_TRUE(errors::Is(r.error(), service::emailService::ErrEmailDisabled));
  }
  EXPECT_EQ(stand.Connections(), 0);
}

// Mail is switched on here, so the refusal comes from the header check and not from the disabled
// state. The error names the offending header, and the check has to run before dialling for the
// connection count to stay zero.
TEST(EmailServiceOff, HeaderValuesWithLineBreaksAreNotSent) {
  SmtpStandIn stand({});
  auto cfg = MailConfig(stand.Port());
  // The temporary service lives until the end of the full expression, and RunSync has finished the
  // send by then. The configuration is a named local, so it outlives the service in either case.
  auto sent =
      async::RunSync(EmailService(cfg).SendEmail("u@example.test", "Hi\r\nBcc: victim@example.test", "<p>b</p>"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "failed to send email: Subject: header value contains CR or LF");
  EXPECT_TRUE(errors::Is(sent.error(), service::emailService::ErrHeaderLineBreak));
  // A bare LF is enough to be refused, not just the CR LF pair of the subject above. The sender
  // name is reported under From because it becomes part of that header.
  cfg.FromName = "Velmora\nX-Injected: 1";
  sent = async::RunSync(EmailService(cfg).SendEmail("u@example.test", "Hi", "<p>b</p>"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "failed to send email: From: header value contains CR or LF");
  EXPECT_EQ(stand.Connections(), 0);
}

TEST(EmailServiceOff, AnEmptyAdminAddressSwitchesTheNoticeOff) {
  SmtpStandIn stand({});
  // Both settings must give success. With mail off, the same call fails with ErrEmailDisabled when
  // an administrator address is set, so the empty address has to be looked at before the enabled
  // switch.
  for (bool enabled : {true, false}) {
    auto cfg = MailConfig(stand.Port(), enabled);
    cfg.AdminEmail = "";
    EXPECT_TRUE(async::RunSync(
        EmailService(cfg).SendNewUserAdminNotification("user@example.test", "User", "https://app.test")));
  }
  EXPECT_EQ(stand.Connections(), 0);
}

TEST(EmailServiceOff, WithoutADatabaseTheLanguageIsOne) {
  // With the seeded database "pl" is language 2, as the template calls further down show. Without
  // a handle the lookup must settle on 1 instead of failing.
  db::SetForTesting(nullptr);
  EXPECT_EQ(async::RunSync(service::emailService::getLangID("pl")), 1u);
  EXPECT_EQ(async::RunSync(service::emailService::getLangID("")), 1u);
}

class EmailServiceTest : public ::testing::Test {
 protected:
  // The order matters: the rows are written first, then the handle is installed, then the
  // translations are loaded. LoadTranslations takes no database argument, so the handle must be in
  // place before it, and texts inserted after it would not be part of that load.
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    auto seeded = db_->ApplySqlFile(testsupport::SourceDir() + "/db/seed/translations.sql");
    ASSERT_TRUE(seeded) << seeded.error().Text();
    // A third language whose ISO code is the only way to reach its texts.
    ASSERT_TRUE(db_->Pool().Exec(
        "INSERT INTO kelvra_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, flag)"
        " VALUES (3, NOW(3), 'Deutsch', 'de', 'de-DE', 'DD.MM.YYYY', 'DD.MM.YY', 'de')",
        {}));
    // German gets the verification subject and no password reset subject. The link cases depend on
    // that gap to show what happens when a text is missing, so adding the second key here would
    // break one of them.
    ASSERT_TRUE(
        db_->Pool().Exec("INSERT INTO kelvra_translations (lang_id, scope_id, component_id, `key`, data)"
                         " VALUES (3, 1, 4, 'email_verification_subject', 'Bestätigen Sie Ihre Adresse')",
                         {}));
    db::SetForTesting(db_->Shared());
    auto loaded = async::RunSync(service::langsService::LangSrv.LoadTranslations());
    ASSERT_TRUE(loaded) << loaded.error().Text();
  }
  // The translation store and the database handle are shared by the whole process and would
  // otherwise leak into the next test. GoogleTest also runs this after a skipped or failed SetUp,
  // so it touches just those two and not db_.
  void TearDown() override {
    utils::i18n::TransStore().LoadTranslations({});
    db::SetForTesting(nullptr);
  }

  // Sends with `send` against a fresh stand-in and returns the one message it received.
  template <class Send>
  testsupport::SmtpSession Deliver(Send send, SmtpQuirks quirks = {}) {
    SmtpStandIn stand(std::move(quirks));
    const auto cfg = MailConfig(stand.Port());
    const EmailService svc(cfg);
    auto sent = send(svc);
    // The ASSERT macros return without a value, so they can't be used in a function that returns a
    // session. A failed send is therefore recorded and the code goes on.
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
    auto sessions = stand.WaitForSessions(1);
    // The failure is recorded and an empty session returned, so a caller's own checks still run
    // and fail on top of it.
    if (sessions.size() != 1) {
      ADD_FAILURE() << "no session";
      return {};
    }
    return sessions[0];
  }

  // Destroyed with the fixture, after TearDown has withdrawn the global handle.
  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(EmailServiceTest, VerificationMailCarriesTheFiveHeadersTheLinkAndThePolishTexts) {
  const auto session = Deliver([](const EmailService& svc) {
    return async::RunSync(svc.SendVerificationEmail("anna@example.test", kToken, "https://app.test", "pl"));
  });
  EXPECT_EQ(session.mailFrom, "<noreply@kelvra.test> BODY=8BITMIME");
  EXPECT_EQ(session.rcptTo, "<anna@example.test>");
  ASSERT_TRUE(session.authPlain.has_value());
  // SASL PLAIN is an empty authorization identity, NUL, user, NUL, password: 1 + 6 + 1 + 6 = 14
  // bytes. The length is passed explicitly because a plain C string would end at the leading NUL.
  EXPECT_EQ(*session.authPlain, std::string("\0mailer\0s3cret", 14));

  // A copy, because the session is const while operator[] and erase below need a map that can be
  // changed.
  auto mail = session.mail;
  // Six headers are compared by value below; Date and Message-ID make eight.
  EXPECT_EQ(mail.headerLines.size(), 8u);
  // Without SMTPUTF8 the Polish subject travels as encoded words and the whole message is ASCII.
  EXPECT_TRUE(AllAscii(session.message)) << session.message;
  // headerLines keeps the lines as sent, whereas the headers map holds decoded values. In the
  // encoded word ź is C5 BA, ó is C3 B3 and a space is written as an underscore.
  EXPECT_NE(std::find(mail.headerLines.begin(), mail.headerLines.end(),
                      "Subject: =?UTF-8?Q?Potwierd=C5=BA_sw=C3=B3j_adres_e-mail?="),
            mail.headerLines.end());
  EXPECT_TRUE(std::regex_match(mail.headers["Date"],
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
                                          "Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
      << mail.headers["Date"];
  EXPECT_TRUE(std::regex_match(mail.headers["Message-ID"], std::regex("<[0-9a-f]{32}@kelvra\\.test>")))
      << mail.headers["Message-ID"];
  // These two differ from run to run and have been matched by pattern above. With them gone the
  // rest can be compared as a whole map, which also catches an unexpected extra header.
  mail.headers.erase("Date");
  mail.headers.erase("Message-ID");
  // The five fields keep their values once decoded.
  const std::map<std::string, std::string> expected = {
      {"From", "Velmora <noreply@kelvra.test>"},    {"To", "anna@example.test"},
      {"Subject", "Potwierdź swój adres e-mail"},   {"MIME-Version", "1.0"},
      {"Content-Type", "text/html; charset=utf-8"}, {"Content-Transfer-Encoding", "quoted-printable"},
  };
  EXPECT_EQ(mail.headers, expected);

  const std::string link = "https://app.test/pl/verify-email?token=" + kToken;
  // The body is compared after decoding. Matching it against the template proves the link and
  // language passed in, but not the template's own wording, so the literal fragments below pin
  // that down.
  EXPECT_EQ(mail.body, service::emailService::verificationEmailTemplate(link, 2));
  EXPECT_NE(mail.body.find("<a href=\"" + link + "\" class=\"button\">Potwierdź adres e-mail</a>"), std::string::npos);
  EXPECT_NE(mail.body.find("<div class=\"link-container\">" + link + "</div>"), std::string::npos);
  EXPECT_NE(mail.body.find("<title>Potwierdzenie adresu e-mail</title>"), std::string::npos);
  EXPECT_NE(mail.body.find("<p>To jest wiadomość automatyczna. Prosimy na nią nie odpowiadać.</p>"), std::string::npos);
}

struct LinkCase {
  // Becomes the suffix of the test name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  bool reset;
  std::string baseURL;
  std::string lang;
  std::string link;
  std::string subject;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LinkCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class EmailServiceLinks : public EmailServiceTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(EmailServiceLinks, JoinLinksAsGivenAndPickTheLanguageByCode) {
  const auto& c = GetParam();
  // Capturing by reference is fine because Deliver calls the lambda before it returns.
  const auto session = Deliver([&](const EmailService& svc) {
    return c.reset ? async::RunSync(svc.SendPasswordResetEmail("u@example.test", "T", c.baseURL, c.lang))
                   : async::RunSync(svc.SendVerificationEmail("u@example.test", "T", c.baseURL, c.lang));
  });
  const auto& mail = session.mail;
  EXPECT_EQ(mail.headers.at("Subject"), c.subject);
  EXPECT_NE(mail.body.find("<a href=\"" + c.link + "\" class=\"button\">"), std::string::npos) << mail.body;
  EXPECT_NE(mail.body.find("<div class=\"link-container\">" + c.link + "</div>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailServiceLinks,
    ::testing::Values(LinkCase{"verification_pl", false, "B", "pl", "B/pl/verify-email?token=T",
                               "Potwierdź swój adres e-mail"},
                      LinkCase{"reset_pl", true, "B", "pl", "B/pl/reset-password?token=T", "Zresetuj hasło"},
                      LinkCase{"empty_code_is_en", true, "https://app.test", "",
                               "https://app.test/en/reset-password?token=T", "Reset your password"},
                      LinkCase{"unknown_code_stays_in_link_language_one", false, "https://app.test", "xx",
                               "https://app.test/xx/verify-email?token=T", "Verify your email address"},
                      LinkCase{"trailing_slash_gives_double_slash", false, "https://app.test/", "en",
                               "https://app.test//en/verify-email?token=T", "Verify your email address"},
                      LinkCase{"third_language_by_code", false, "https://app.test", "de",
                               "https://app.test/de/verify-email?token=T", "Bestätigen Sie Ihre Adresse"},
        // A language without a text for the key: the key is the subject.
                      LinkCase{"missing_text_shows_key", true, "https://app.test", "de",
                               "https://app.test/de/reset-password?token=T", "email.email_password_reset_subject"}),
    [](const auto& info) { return std::string(info.param.name); });

// The recipient comes from the configuration; the address passed in appears only in the body. The
// user name carries &, < and > to show that it is escaped for HTML. The link to the user list has
// no language segment, unlike those in the other mails.
TEST_F(EmailServiceTest, AdminNoticeGoesToTheAdministratorWithTheFixedSubject) {
  const auto session = Deliver([](const EmailService& svc) {
    return async::RunSync(svc.SendNewUserAdminNotification("new@example.test", "Jan & Co <Ltd>", "https://app.test"));
  });
  EXPECT_EQ(session.rcptTo, "<admin@kelvra.test>");
  const auto& mail = session.mail;
  EXPECT_EQ(mail.headers.at("To"), "admin@kelvra.test");
  EXPECT_EQ(mail.headers.at("Subject"), "New User Registration - Repository Assignment Required");
  EXPECT_NE(mail.body.find("<title>Rejestracja nowego użytkownika</title>"), std::string::npos);
  EXPECT_NE(mail.body.find("<strong>Name:</strong> Jan &amp; Co &lt;Ltd&gt;</p>"), std::string::npos);
  EXPECT_NE(mail.body.find("<strong>Email:</strong> new@example.test</p>"), std::string::npos);
  EXPECT_NE(mail.body.find("<a href=\"https://app.test/admin/users\" class=\"button\">"), std::string::npos);
}

TEST_F(EmailServiceTest, SmtpFailuresAreWrappedWithTheirIdentity) {
  {
    // The server's reply is quoted in full behind the failing command, and the library's error
    // identity must survive the added prefix for callers that test with errors::Is.
    SmtpStandIn stand({.rcptReply = "550 5.1.1 no such user"});
    const auto cfg = MailConfig(stand.Port());
    auto sent =
        async::RunSync(EmailService(cfg).SendVerificationEmail("u@example.test", "T", "https://app.test", "en"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "failed to send email: smtp: RCPT TO refused: 550 5.1.1 no such user");
    EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrRefused));
  }
  {
    // The line break is in the recipient this time, and it is the SMTP library that refuses it,
    // with its own ErrLineBreak rather than the service's ErrHeaderLineBreak. This too happens
    // before any connection.
    SmtpStandIn stand({});
    const auto cfg = MailConfig(stand.Port());
    auto sent = async::RunSync(EmailService(cfg).SendVerificationEmail("u@example.test\r\nBcc: x@example.test", "T",
                                                                       "https://app.test", "en"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "failed to send email: smtp: address contains CR or LF");
    EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrLineBreak));
    EXPECT_EQ(stand.Connections(), 0);
  }
  {
    // The server accepts and then stalls, so only the time limit ends the send. The limit is part
    // of the expected text, so changing the 300 ms means changing the message too.
    SmtpStandIn stand({.stall = true});
    auto cfg = MailConfig(stand.Port());
    cfg.SMTPTimeout = std::chrono::milliseconds(300);
    auto sent =
        async::RunSync(EmailService(cfg).SendPasswordResetEmail("u@example.test", "T", "https://app.test", "en"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "failed to send email: smtp: time limit exceeded (300ms)");
    EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrTimeout));
  }
}

// The counterpart to the encoded-word case: once the server offers SMTPUTF8, the envelope asks for
// it and the raw subject line holds plain UTF-8.
TEST_F(EmailServiceTest, AnSmtpUtf8ServerGetsTheSubjectAsUtf8) {
  const auto session = Deliver(
      [](const EmailService& svc) {
        return async::RunSync(svc.SendPasswordResetEmail("u@example.test", "T", "https://app.test", "pl"));
      },
      {.offerSmtpUtf8 = true});
  EXPECT_EQ(session.mailFrom, "<noreply@kelvra.test> BODY=8BITMIME SMTPUTF8");
  EXPECT_NE(std::find(session.mail.headerLines.begin(), session.mail.headerLines.end(), "Subject: Zresetuj hasło"),
            session.mail.headerLines.end());
  EXPECT_EQ(session.mail.body,
            service::emailService::passwordResetEmailTemplate("https://app.test/pl/reset-password?token=T", 2));
}

// A mail that does not go out leaves one ERROR entry: which mail, the recipient's domain and the
// reason, and nothing of the address, the token, the link or the password, even when the server
// echoes them.
TEST_F(EmailServiceTest, EveryFailedMailIsLoggedOnceWithoutSecrets) {
  struct Case {
    const char* message;
    SmtpQuirks quirks;
    bool closedPort;
    // Empty when the full text can't be predicted; then just the beginning of the entry is
    // compared.
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"verification",
       {.rcptReply = "550 5.1.1 <Anna@Example.test>: unknown user, link token=" + kToken},
       false,
       "ERROR email not sent message=verification recipient_domain=example.test error=\"failed to send email: smtp: "
       "RCPT TO refused: 550 5.1.1 <*@example.test>: unknown user, link token=[token]\""},
      {"password_reset", {}, true, ""},
      {"new_user_notice",
       {.rcptReply = "452 4.3.1 mailbox full"},
       false,
       "ERROR email not sent message=new_user_notice recipient_domain=kelvra.test error=\"failed to send email: smtp: "
       "RCPT TO refused: 452 4.3.1 mailbox full\""},
  };
  for (const auto& c : cases) {
    SmtpStandIn stand(c.quirks);
    auto cfg = MailConfig(c.closedPort ? testsupport::FreePort() : stand.Port());
    const EmailService svc(cfg);
    // Capturing starts before the send and anew for each case, so the single expected entry can't
    // come from an earlier one.
    testsupport::ProclogCapture log;
    errors::Result<void> sent;
    // Converted to std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(c.message) == "verification") {
      sent = async::RunSync(svc.SendVerificationEmail("anna@example.test", kToken, "https://app.test", "pl"));
    } else if (std::string(c.message) == "password_reset") {
      sent = async::RunSync(svc.SendPasswordResetEmail("anna@example.test", kToken, "https://app.test", "pl"));
    } else {
      sent = async::RunSync(svc.SendNewUserAdminNotification("anna@example.test", "Anna", "https://app.test"));
    }
    ASSERT_FALSE(sent) << c.message;
    const auto errors = log.Errors();
    ASSERT_EQ(errors.size(), 1u) << log.Text();
    if (!c.entry.empty()) {
      EXPECT_EQ(errors[0], c.entry);
    } else {
      // What follows "dial " names the port and the system's reason, which vary, so the comparison
      // stops there.
      EXPECT_TRUE(errors[0].starts_with(std::string("ERROR email not sent message=") + c.message +
                                        " recipient_domain=example.test error=\"failed to send email: smtp: dial "))
          << errors[0];
    }
    // The whole captured text is searched, not just the ERROR entries. In the notice case "anna"
    // belongs to the new user, whose address must stay out although the mail goes to the
    // administrator.
    for (const std::string& secret :
         {std::string("anna"), kToken, std::string("reset-password"), std::string("verify-email"), cfg.SMTPPassword}) {
      EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret << " in " << log.Text();
    }
  }
}

// Being switched off counts as a setting and not as a failed mail: the call returns an error, yet
// nothing is logged. Comparing the whole text with "" rules out entries of lower levels that the
// capture records too.
TEST_F(EmailServiceTest, SentAndSwitchedOffMailsLogNothing) {
  SmtpStandIn stand({});
  testsupport::ProclogCapture log;
  const auto on = MailConfig(stand.Port());
  const auto off = MailConfig(stand.Port(), false);
  EXPECT_TRUE(async::RunSync(EmailService(on).SendVerificationEmail("u@example.test", "T", "https://app.test", "en")));
  EXPECT_FALSE(
      async::RunSync(EmailService(off).SendVerificationEmail("u@example.test", "T", "https://app.test", "en")));
  EXPECT_FALSE(
      async::RunSync(EmailService(off).SendNewUserAdminNotification("u@example.test", "U", "https://app.test")));
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
