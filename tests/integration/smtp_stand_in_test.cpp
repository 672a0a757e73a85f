// The SMTP stand-in itself, through a real client (Python's smtplib): it keeps the order of the
// commands and the line limits as a real server does, so a client fault cannot pass against it.

#include "support/smtp_stand_in.h"
#include "support/command.h"
#include "support/judges.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Dialogue {
  const char* name;
  json steps;
  std::vector<int> codes;  // the reply code of each step; 0 for a mail that was taken
};

json Mail(const std::string& message) {
  return {{"from", "sender@kelvra.test"}, {"to", "anna@example.test"}, {"message", message}};
}

TEST(SmtpStandIn, KeepsTheCommandOrderAndTheLineLimitsOfARealServer) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPython3);
  const std::string longText(testsupport::kMaxSmtpLine, 'a');
  // "NOOP " and its argument: a command line of exactly 512 octets with CR LF, and one more.
  const std::string fullCommand = "NOOP " + std::string(testsupport::kMaxSmtpCommandLine - 5, 'x');
  const std::vector<Dialogue> dialogues = {
      {"a whole mail", json::array({Mail("Subject: hi\r\n\r\nhello\r\n")}), {0}},
      {"a text line of 1000 octets", json::array({Mail("Subject: hi\r\n\r\n" + longText + "\r\n")}), {0}},
      {"a text line of 1001 octets", json::array({Mail("Subject: hi\r\n\r\n" + longText + "a\r\n")}), {500}},
      {"MAIL before a greeting", {"MAIL FROM:<sender@kelvra.test>"}, {503}},
      {"RCPT before MAIL", {"EHLO client.test", "RCPT TO:<anna@example.test>"}, {250, 503}},
      {"DATA before MAIL", {"HELO client.test", "DATA"}, {250, 503}},
      {"DATA before RCPT", {"EHLO client.test", "MAIL FROM:<sender@kelvra.test>", "DATA"}, {250, 250, 503}},
      {"a second MAIL",
       {"EHLO client.test", "MAIL FROM:<a@kelvra.test>", "MAIL FROM:<b@kelvra.test>"},
       {250, 250, 503}},
      {"RSET ends the transaction",
       {"EHLO client.test", "MAIL FROM:<a@kelvra.test>", "RSET", "RCPT TO:<anna@example.test>"},
       {250, 250, 250, 503}},
      {"the null sender", {"EHLO client.test", "MAIL FROM:<>", "RCPT TO:<anna@example.test>"}, {250, 250, 250}},
      {"AUTH before a greeting", {"AUTH PLAIN AG1haWxlcgBzZWNyZXQ="}, {503}},
      {"an unknown command", {"EHLO client.test", "FROB now"}, {250, 500}},
      {"EHLO without a domain", {"EHLO"}, {501}},
      {"MAIL without angle brackets", {"EHLO client.test", "MAIL FROM:sender@kelvra.test"}, {250, 501}},
      {"MAIL without FROM", {"EHLO client.test", "MAIL <sender@kelvra.test>"}, {250, 501}},
      {"RCPT of the null path", {"EHLO client.test", "MAIL FROM:<a@kelvra.test>", "RCPT TO:<>"}, {250, 250, 501}},
      {"DATA with an argument",
       {"EHLO client.test", "MAIL FROM:<a@kelvra.test>", "RCPT TO:<anna@example.test>", "DATA now"},
       {250, 250, 250, 501}},
      {"a command line of 512 octets", {fullCommand}, {250}},
      {"a command line of 513 octets", {fullCommand + "x"}, {500}},
  };
  // The over-long lines above are sent on purpose.
  testsupport::SmtpStandIn server({.expectLongLines = true});
  json all = json::array();
  for (const auto& d : dialogues) all.push_back(d.steps);
  const auto result =
      testsupport::RunCommand({"/usr/bin/python3", testsupport::SourceDir() + "/tests/tools/smtp_dialogue.py",
                               std::to_string(server.Port()), all.dump()});
  ASSERT_EQ(result.status, 0) << result.output;
  const json codes = json::parse(result.output, nullptr, false);
  ASSERT_TRUE(codes.is_array() && codes.size() == dialogues.size()) << result.output;
  for (std::size_t i = 0; i < dialogues.size(); ++i) {
    EXPECT_EQ(codes[i].get<std::vector<int>>(), dialogues[i].codes) << dialogues[i].name;
  }
  // The mails that were taken arrived whole.
  const auto sessions = server.WaitForSessions(dialogues.size());
  ASSERT_EQ(sessions.size(), dialogues.size());
  EXPECT_EQ(sessions[0].message, "Subject: hi\r\n\r\nhello\r\n");
  EXPECT_EQ(sessions[1].longestLine, testsupport::kMaxSmtpLine);
}

}  // namespace
