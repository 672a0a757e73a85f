// The SMTP client against a stand-in server on loopback that shows one quirk at a time.

#include "support/server_process.h"
#include "support/smtp_stand_in.h"
#include "support/test_pki.h"

#include <smtp/smtp.h>

#include <async/run_sync.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testsupport::SmtpQuirks;
using testsupport::SmtpStandIn;

const std::string kMessage = "Subject: hi\r\n\r\n<p>hello</p>\r\n";

// A CA that the client trusts through SSL_CERT_FILE, with a server certificate for localhost and
// 127.0.0.2, and a second CA that nobody trusts.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three separate authorities are made. The first two cover the same names and addresses, so a
    // failure with the second can come from its issuer alone.
    trusted = new testsupport::TestPki(testsupport::MakeTestPki({"localhost"}, {"127.0.0.1", "127.0.0.2"}));
    untrusted = new testsupport::TestPki(testsupport::MakeTestPki({"localhost"}, {"127.0.0.1", "127.0.0.2"}));
    wrongName = new testsupport::TestPki(testsupport::MakeTestPki({"mail.other.test"}, {}));
    // The wrong-name certificate is signed by the trusted CA, so only its name can fail.
    caFile = new testsupport::TempFile("ca.pem", trusted->ca.certPem + wrongName->ca.certPem);
    // The variable holds for the whole process, so it is set once here, before any test of the
    // suite sends. The file joins two CA certificates and leaves the untrusted one out.
    setenv("SSL_CERT_FILE", caFile->Path().c_str(), 1);
  }
  // The environment is cleared first, so that the variable does not outlast the file it names. A
  // later suite would otherwise be pointed at this suite's authorities.
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete caFile;
    delete trusted;
    delete untrusted;
    delete wrongName;
  }

  // The default of 20 seconds is generous enough not to decide the outcome on a slow machine. The
  // deadline test passes a short one of its own.
  static smtp::Server Server(const std::string& host, int port,
                             std::chrono::nanoseconds timeout = std::chrono::seconds(20)) {
    return smtp::Server{host, port, timeout};
  }
  // The host given here is the one the credentials are bound to. It is a parameter so that a test
  // can make it differ from the server's.
  static smtp::PlainAuth Auth(const std::string& host) { return smtp::PlainAuth{"", "mailer", "s3cret", host}; }

  // Blocks until the coroutine ends, then returns its result. Server and credentials get the same
  // host, so a host mismatch cannot be the cause of a failure seen through this helper.
  static errors::Result<void> Send(const std::string& host, int port, const std::string& message = kMessage) {
    return async::RunSync(
        smtp::SendMail(Server(host, port), Auth(host), "noreply@kelvra.test", "user@example.test", message));
  }

  // Matches the beginning of a command, since most carry arguments. The comparison is
  // case-sensitive, so it relies on the client writing its verbs in capitals.
  static bool SawCommand(const testsupport::SmtpSession& s, const std::string& prefix) {
    for (const auto& c : s.commands) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }

  // Shared by the tests of a suite, because making keys and certificates is slow. They are null
  // until the suite's set-up has run, so they cannot be used in anything evaluated earlier, such
  // as test parameters.
  static inline testsupport::TestPki* trusted = nullptr;
  static inline testsupport::TestPki* untrusted = nullptr;
  static inline testsupport::TestPki* wrongName = nullptr;
  static inline testsupport::TempFile* caFile = nullptr;
};

TEST_F(SmtpClientTest, UpgradesWithStartTLSAndAuthenticatesOverTLS) {
  SmtpStandIn stand({.offerStartTLS = true, .cert = trusted->server});
  auto sent = Send("localhost", stand.Port());
  ASSERT_TRUE(sent) << sent.error().Text();
  auto sessions = stand.WaitForSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_TRUE(s.tls);
  // The exact count comes first: it keeps the indexes below in range and shows that nothing extra
  // was sent.
  ASSERT_EQ(s.commands.size(), 8u);
  EXPECT_EQ(s.commands[0], "EHLO localhost");
  EXPECT_EQ(s.commands[1], "STARTTLS");
  // What was announced before the TLS handshake came in clear and must be forgotten, so the client
  // has to greet again and read the extensions anew.
  EXPECT_EQ(s.commands[2], "EHLO localhost");
  EXPECT_TRUE(s.commands[3].starts_with("AUTH PLAIN "));
  EXPECT_EQ(s.commands[4], "MAIL FROM:<noreply@kelvra.test> BODY=8BITMIME");
  EXPECT_EQ(s.commands[5], "RCPT TO:<user@example.test>");
  EXPECT_EQ(s.commands[6], "DATA");
  EXPECT_EQ(s.commands[7], "QUIT");
  ASSERT_TRUE(s.authPlain.has_value());
  // The layout is identity, NUL, user, NUL, password: 1 + 6 + 1 + 6 = 14 octets with no identity.
  // The length is passed explicitly because the literal would otherwise end at its first NUL.
  EXPECT_EQ(*s.authPlain, std::string("\0mailer\0s3cret", 14));
  EXPECT_TRUE(s.authOverTLS);
  EXPECT_EQ(s.message, kMessage);
}

// A certificate the client cannot trust, or a reply smuggled in clear behind the STARTTLS reply:
// the send fails as a TLS error before any credential or command leaves.
TEST_F(SmtpClientTest, RefusesEveryTLSItCannotTrust) {
  // Holds the key pair by reference; the fixture's objects live until the suite is torn down, so
  // it stays valid.
  struct Case {
    const char* name;
    const testsupport::TestKeyPair& cert;
    bool inject;
    const char* says;  // in the error's text; empty for any
  };
  const Case cases[] = {
      {"a certificate from an untrusted CA", untrusted->server, false, "certificate verify failed"},
      {"a trusted certificate for another name", wrongName->server, false, ""},
      {"plain text behind the STARTTLS reply", trusted->server, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpStandIn stand({.offerStartTLS = true, .cert = c.cert, .injectAfterStartTLS = c.inject});
    auto sent = Send("localhost", stand.Port());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrTLS)) << sent.error().Text();
    EXPECT_NE(sent.error().Text().find(c.says), std::string::npos) << sent.error().Text();
    auto sessions = stand.WaitForSessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(SawCommand(sessions[0], "AUTH"));
    EXPECT_FALSE(SawCommand(sessions[0], "MAIL"));
    EXPECT_FALSE(sessions[0].authPlain.has_value());
  }
}

TEST_F(SmtpClientTest, EmptyCredentialsAreStillSentWhenAuthIsOffered) {
  SmtpStandIn stand({});
  const smtp::PlainAuth empty{"", "", "", "localhost"};
  ASSERT_TRUE(async::RunSync(
      smtp::SendMail(Server("localhost", stand.Port()), empty, "a@kelvra.test", "b@example.test", kMessage)));
  auto sessions = stand.WaitForSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].authPlain.has_value());
  // Both separators must be present even with nothing around them. The explicit length of 2 keeps
  // them from being taken as the end of the literal.
  EXPECT_EQ(*sessions[0].authPlain, std::string("\0\0", 2));
}

// Nothing crosses the network in clear: any host but the local one must offer STARTTLS whatever
// EHLO said, and HELO (which allows no AUTH) is only for the local host without credentials.
struct DowngradeCase {
  const char* name;
  std::string host;  // also the address the stand-in listens on
  // The certificate is not set here but filled in by the test, since it does not exist yet when
  // the cases are built.
  SmtpQuirks quirks;
  bool credentials;
  const errors::Error* refusal;  // null when the mail must go out
  std::vector<std::string> commands;  // the whole exchange; empty to skip the check
};

// GoogleTest finds this by argument lookup and uses it in failure output; without it, the
// parameter would be printed as raw bytes.
void PrintTo(const DowngradeCase& c, std::ostream* os) { *os << c.name; }

// Inherits the fixture's set-up, which GoogleTest runs again for this suite, so these cases have
// their own authorities.
class SmtpDowngrade : public SmtpClientTest, public ::testing::WithParamInterface<DowngradeCase> {};

TEST_P(SmtpDowngrade, SendsOnlyOverTLSOrToTheLocalHost) {
  const auto& c = GetParam();
  // The parameter is constant and shared, so the certificate goes into a copy. Cases are created
  // before the suite's set-up, when the trusted authority is still null.
  auto quirks = c.quirks;
  if (quirks.offerStartTLS) quirks.cert = trusted->server;
  SmtpStandIn stand(quirks, c.host == "localhost" ? "127.0.0.1" : c.host);
  const smtp::PlainAuth credentials = c.credentials ? Auth(c.host) : smtp::PlainAuth{"", "", "", c.host};
  auto sent = async::RunSync(
      smtp::SendMail(Server(c.host, stand.Port()), credentials, "noreply@kelvra.test", "user@example.test", kMessage));
  auto sessions = stand.WaitForSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  if (c.refusal == nullptr) {
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(s.message, kMessage);
    // STARTTLS must be used whenever it is offered, even to the local host, where it is not
    // required.
    EXPECT_EQ(s.tls, c.quirks.offerStartTLS);
    // Credentials go to a remote host only over TLS, to the local one also in clear.
    if (c.credentials) {
      ASSERT_TRUE(s.authPlain.has_value());
      EXPECT_EQ(*s.authPlain, std::string("\0mailer\0s3cret", 14));
      EXPECT_EQ(s.authOverTLS, s.tls);
    }
  } else {
    ASSERT_FALSE(sent);
    EXPECT_TRUE(errors::Is(sent.error(), *c.refusal)) << sent.error().Text();
    // A refusal must come before the envelope, and a remote server that rejects EHLO must not push
    // the client down to HELO.
    EXPECT_FALSE(SawCommand(s, "MAIL"));
    EXPECT_FALSE(SawCommand(s, "HELO"));
    // Some refusals happen after the upgrade, so credentials are a failure here when the session
    // stayed unencrypted.
    EXPECT_TRUE(s.tls || !s.authPlain.has_value()) << "credentials in clear";
  }
  if (!c.commands.empty()) {
    EXPECT_EQ(s.commands, c.commands);
  }
}

// The exchange of a client that gives up right after the first greeting, with no AUTH, MAIL or
// QUIT behind it.
const std::vector<std::string> kEhloOnly = {"EHLO localhost"};

// Two local cases without credentials differ in a telling way. If EHLO is refused, HELO is tried
// and the mail goes out, without BODY=8BITMIME because no extension was announced. If EHLO
// succeeds but offers no AUTH, the send fails with ErrNoAuth. The remote host with STARTTLS but no
// AUTH fails the same way, after the second EHLO. The last argument turns each case's name into
// the test name, so names must be letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpDowngrade,
    ::testing::Values(
        DowngradeCase{"remote_ehlo_refused", "127.0.0.2", {.refuseEhlo = true}, true, &smtp::ErrUnencrypted, kEhloOnly},
        DowngradeCase{"remote_ehlo_refused_no_credentials",
                      "127.0.0.2",
                      {.refuseEhlo = true},
                      false,
                      &smtp::ErrUnencrypted,
                      kEhloOnly},
        DowngradeCase{"remote_without_starttls", "127.0.0.2", {}, true, &smtp::ErrUnencrypted, kEhloOnly},
        DowngradeCase{"remote_without_starttls_or_auth",
                      "127.0.0.2",
                      {.offerAuth = false},
                      false,
                      &smtp::ErrUnencrypted,
                      kEhloOnly},
        DowngradeCase{"remote_starttls_without_auth",
                      "127.0.0.2",
                      {.offerStartTLS = true, .offerAuth = false},
                      false,
                      &smtp::ErrNoAuth,
                      {"EHLO localhost", "STARTTLS", "EHLO localhost"}},
        DowngradeCase{"remote_starttls_and_auth", "127.0.0.2", {.offerStartTLS = true}, true, nullptr, {}},
        DowngradeCase{"local_ehlo_refused_with_credentials",
                      "127.0.0.1",
                      {.refuseEhlo = true},
                      true,
                      &smtp::ErrNoAuth,
                      kEhloOnly},
        DowngradeCase{"local_ehlo_refused_no_credentials",
                      "127.0.0.1",
                      {.refuseEhlo = true},
                      false,
                      nullptr,
                      {"EHLO localhost", "HELO localhost", "MAIL FROM:<noreply@kelvra.test>",
                       "RCPT TO:<user@example.test>", "DATA", "QUIT"}},
        DowngradeCase{"local_without_starttls", "localhost", {}, true, nullptr, {}},
        DowngradeCase{"local_address_without_starttls", "127.0.0.1", {}, true, nullptr, {}},
        DowngradeCase{"local_without_auth", "127.0.0.1", {.offerAuth = false}, false, &smtp::ErrNoAuth, kEhloOnly},
        DowngradeCase{"local_with_starttls_upgrades", "localhost", {.offerStartTLS = true}, true, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The composer learns whether the server takes UTF-8 headers, and a message with 8-bit octets is
// flagged SMTPUTF8 only when the server offered it.
TEST_F(SmtpClientTest, TellsTheComposerAboutSmtpUtf8AndFlagsEightBitMessages) {
  struct Case {
    bool offered;
    std::string message;
    std::string mailFrom;
  };
  // SMTPUTF8 needs both conditions: the first case has the offer and 8-bit octets, the second
  // lacks the octets and the third the offer. The third message still goes out, unchanged.
  for (const auto& c : {Case{true, "Subject: Zażółć\r\n\r\nx\r\n", "<a@kelvra.test> BODY=8BITMIME SMTPUTF8"},
                        Case{true, kMessage, "<a@kelvra.test> BODY=8BITMIME"},
                        Case{false, "Subject: Zażółć\r\n\r\nx\r\n", "<a@kelvra.test> BODY=8BITMIME"}}) {
    SmtpStandIn stand({.offerSmtpUtf8 = c.offered});
    // Stays empty if the composer is not called, so the check below also proves that the call took
    // place.
    std::optional<bool> seen;
    auto sent = async::RunSync(smtp::SendMail(Server("localhost", stand.Port()), Auth("localhost"), "a@kelvra.test",
                                              "b@example.test", [&](const smtp::Features& f) {
                                                // The callback runs after the greeting, when the
                                                // server's extensions are known, and returns the
                                                // text to send.
                                                seen = f.smtpUTF8;
                                                return c.message;
                                              }));
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(seen, c.offered);
    auto sessions = stand.WaitForSessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].mailFrom, c.mailFrom);
    EXPECT_EQ(sessions[0].message, c.message);
  }
}

// The guard every mail test relies on: an over-long line fails the test and the send.
TEST_F(SmtpClientTest, TheStandInRefusesAndReportsALineOverTheLimit) {
  SmtpStandIn stand({});
  // The longest line allowed. One octet more is reported below as 999, so the limit is 998, not
  // counting the line end.
  const std::string fits = "Subject: x\r\n\r\n" + std::string(testsupport::kMaxSmtpLine, 'a') + "\r\n";
  ASSERT_TRUE(Send("localhost", stand.Port(), fits));
  errors::Result<void> sent;
  const std::string tooLong = "Subject: x\r\n\r\n" + std::string(testsupport::kMaxSmtpLine + 1, 'a') + "\r\n";
  // The macro expects exactly one non-fatal failure with this text and keeps it from failing the
  // test. The variant for all threads is needed for a failure reported outside the test's own
  // thread. The result is declared beforehand so that it can be checked afterwards.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(sent = Send("localhost", stand.Port(), tooLong), "a line of 999 octets");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "smtp: message data refused: 500 5.5.2 line too long");
  auto sessions = stand.WaitForSessions(2);
  ASSERT_EQ(sessions.size(), 2u);
  // Sessions are kept in order, so the first is the mail that fitted.
  EXPECT_EQ(sessions[0].longestLine, testsupport::kMaxSmtpLine);
}

TEST_F(SmtpClientTest, DoublesLeadingDotsAndEndsEveryLineWithCrLf) {
  SmtpStandIn stand({});
  // Mixes a bare LF, a line of one dot, a dot inside a line and a last line without an end. Sent
  // as it stands, the lone dot would end the message early and lose "last".
  const std::string message = "Subject: dots\r\n\r\n.first\n..second\r\nmiddle.dot\r\n.\r\nlast";
  ASSERT_TRUE(Send("localhost", stand.Port(), message));
  auto sessions = stand.WaitForSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  // On the wire each leading dot is doubled, so ".first" becomes "..first" and "." becomes "..",
  // while "middle.dot" is left alone. The bare LF and the open last line both get CRLF.
  EXPECT_EQ(sessions[0].rawData, "Subject: dots\r\n\r\n..first\r\n...second\r\nmiddle.dot\r\n..\r\nlast\r\n");
  // The receiver removes one leading dot per line, which gives back the original text apart from
  // its line ends.
  EXPECT_EQ(sessions[0].message, "Subject: dots\r\n\r\n.first\r\n..second\r\nmiddle.dot\r\n.\r\nlast\r\n");
}

TEST_F(SmtpClientTest, AStalledServerHitsTheDeadline) {
  SmtpStandIn stand({.stall = true});
  // A steady clock is used because a correction of the system time would spoil the measurement.
  const auto started = std::chrono::steady_clock::now();
  auto sent = async::RunSync(smtp::SendMail(Server("localhost", stand.Port(), std::chrono::milliseconds(500)),
                                            Auth("localhost"), "a@kelvra.test", "b@example.test", kMessage));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrTimeout)) << sent.error().Text();
  // The lower bound shows that the client waited out its deadline and did not fail early for
  // another reason. No upper bound is set, so a busy machine does not break the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  // The deadline ends the send; it does not lead to a second attempt.
  EXPECT_EQ(stand.Connections(), 1);
}

TEST_F(SmtpClientTest, RefusesLineBreaksInAddressesBeforeConnecting) {
  SmtpStandIn stand({});
  // The first recipient would smuggle in a second RCPT command. The others show that a lone LF or
  // a lone CR is enough for a refusal, and that the sender is checked like the recipient.
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"a@kelvra.test", "b@example.test\r\nRCPT TO:<c@example.test>"},
                                                        {"a@kelvra.test", "b@example.test\n"},
                                                        {"a@kelvra.test\r", "b@example.test"}}) {
    auto sent =
        async::RunSync(smtp::SendMail(Server("localhost", stand.Port()), Auth("localhost"), from, to, kMessage));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrLineBreak)) << sent.error().Text();
  }
  // With no connection at all, the check is known to come before any network work.
  EXPECT_EQ(stand.Connections(), 0);
}

TEST_F(SmtpClientTest, AnIPv6LiteralInBracketsIsTheLocalHost) {
  // The stand-in listens on IPv4 only, so this shows the host is taken apart correctly: the
  // connection to [::1] is refused, not the name.
  auto sent = async::RunSync(smtp::SendMail(Server("[::1]", testsupport::FreePort()), Auth("[::1]"), "a@kelvra.test",
                                            "b@example.test", kMessage));
  ASSERT_FALSE(sent);
  // The brackets are gone in the dialled address, and the attempt got as far as dialling, so the
  // literal was not handed to a name lookup.
  EXPECT_NE(sent.error().Text().find("dial ::1:"), std::string::npos) << sent.error().Text();
}

TEST_F(SmtpClientTest, CredentialsBoundToAnotherHostAreNotSent) {
  SmtpStandIn stand({});
  auto sent = async::RunSync(smtp::SendMail(Server("localhost", stand.Port()), Auth("mail.other.test"), "a@kelvra.test",
                                            "b@example.test", kMessage));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrWrongHost)) << sent.error().Text();
  auto sessions = stand.WaitForSessions(1);
  // A session exists, so this refusal comes after connecting, unlike the one for line breaks.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(SawCommand(sessions[0], "AUTH"));
}

TEST_F(SmtpClientTest, ReportsRefusalsWithTheServerReply) {
  SmtpStandIn stand({.rcptReply = "550 5.1.1 no such user"});
  auto sent = Send("localhost", stand.Port());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrRefused));
  // The text names the step that failed and repeats the server's reply in full, so a log line is
  // enough to tell why a mail was refused.
  EXPECT_EQ(sent.error().Text(), "smtp: RCPT TO refused: 550 5.1.1 no such user");
  auto sessions = stand.WaitForSessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  // Once the only recipient is refused, the message body must not be sent.
  EXPECT_FALSE(SawCommand(sessions[0], "DATA"));
}

TEST_F(SmtpClientTest, OnlyA5xxRefusalIsForGood) {
  // The outbox retries what may pass later and gives up on what will not.
  const struct {
    std::string rcptReply;
    bool forGood;
  } cases[] = {{"550 5.1.1 no such user", true},
               {"554 5.7.1 rejected", true},
               {"450 4.2.1 mailbox busy", false},
               {"421 4.3.2 shutting down", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcptReply);
    SmtpStandIn stand({.rcptReply = c.rcptReply});
    auto sent = Send("localhost", stand.Port());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(errors::Is(sent.error(), smtp::ErrRefused));
    // ErrRefused holds for every reply in the table, while ErrRejected is added for the 5xx ones.
    // A caller that decides about a retry has to test the narrower error.
    EXPECT_EQ(errors::Is(sent.error(), smtp::ErrRejected), c.forGood) << sent.error().Text();
    EXPECT_EQ(sent.error().Text(), "smtp: RCPT TO refused: " + c.rcptReply);
  }
  // Nobody listening is a network failure, which may pass.
  auto down = Send("localhost", testsupport::FreePort());
  ASSERT_FALSE(down);
  EXPECT_FALSE(errors::Is(down.error(), smtp::ErrRefused)) << down.error().Text();
}

TEST_F(SmtpClientTest, BadGreetingsAndUnreachableServersAreErrors) {
  struct Case {
    std::string greeting;
    std::string expected;
  };
  // The three greetings fail at different stages: a valid reply with a refusing code, a line
  // without a code, and a valid start whose line does not end within the client's limit. In the
  // last, "220-" is well formed, so the length alone is at fault.
  for (const auto& c : std::vector<Case>{
           {"554 5.3.2 go away\r\n", "smtp: connection refused: 554 5.3.2 go away"},
           {"hello there\r\n", "smtp: malformed reply: hello there"},
           {"220-" + std::string(10000, 'x') + "\r\n", "smtp: reply line too long"},
       }) {
    SmtpStandIn stand({.greeting = c.greeting});
    auto sent = Send("localhost", stand.Port());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), c.expected);
  }
  // Here the address is given as a number, so no name lookup is involved and the error must name
  // what was dialled.
  const int closed = testsupport::FreePort();
  auto sent = Send("127.0.0.1", closed);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Text().find("dial 127.0.0.1:"), std::string::npos) << sent.error().Text();
  // Ports end at 65535, so 70000 must be reported as invalid and not cut down to 16 bits, which
  // would give 4464.
  auto badPort = Send("127.0.0.1", 70000);
  ASSERT_FALSE(badPort);
  EXPECT_TRUE(errors::Is(badPort.error(), smtp::ErrInvalidPort));
}

}  // namespace
