// One-time codes: RFC 4226's and RFC 6238's published values, oathtool's codes for random secrets,
// the window of steps a code counts in, base32 and the parsers of what a customer types.

#include "service/authService/totp.h"

#include "support/command.h"
#include "support/judges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace totp = service::authService::totp;
using std::chrono::seconds;
using std::chrono::system_clock;

// The 20 raw ASCII bytes that both RFCs use as their SHA-1 key. Hotp and CodeAt take the secret in
// this form, not as base32.
const std::string kRFCSecret = "12345678901234567890";

system_clock::time_point At(std::int64_t unix) { return system_clock::time_point(seconds(unix)); }

TEST(Totp, GivesRFC4226HotpValues) {
  const std::vector<std::string> expected = {"755224", "287082", "359152", "969429", "338314",
                                             "254676", "287922", "162583", "399871", "520489"};
  // The index in the list is the counter itself, from 0 to 9.
  for (std::uint64_t counter = 0; counter < expected.size(); ++counter) {
    EXPECT_EQ(totp::Hotp(kRFCSecret, counter), expected[counter]) << counter;
  }
}

TEST(Totp, GivesRFC6238Sha1Values) {
  const struct {
    std::int64_t time;
    std::string code;
  } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& c : cases) {
    // The counter is the number of whole 30-second steps: 59 / 30 = 1. The last six digits of
    // 94287082 are therefore the value for counter 1 in the test above, 287082.
    EXPECT_EQ(totp::Hotp(kRFCSecret, static_cast<std::uint64_t>(c.time / totp::kStepSeconds), 8), c.code) << c.time;
    // system_clock counts nanoseconds: the year 2603 is beyond it.
    if (c.time > 10'000'000'000) continue;
    EXPECT_EQ(totp::CodeAt(kRFCSecret, At(c.time), 8), c.code) << c.time;
    // A shorter code is the same number modulo a smaller power of ten, so the six-digit default
    // equals the eight digits without the first two.
    EXPECT_EQ(totp::CodeAt(kRFCSecret, At(c.time)), c.code.substr(2)) << c.time;
  }
}

TEST(Totp, AgreesWithOathtool) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  for (int i = 0; i < 8; ++i) {
    const std::string secret = totp::NewSecret();
    ASSERT_EQ(secret.size(), totp::kSecretBytes);
    // 7919 s is 263 steps and 29 s, so each round takes a new step and falls one second earlier
    // inside it.
    const std::int64_t unix = 1'700'000'000 + i * 7919;
    // The time is passed to the tool explicitly, so a step that ends between the two computations
    // cannot make them differ.
    const auto run = testsupport::RunCommand(
        {"oathtool", "--totp", "--base32", "--now=@" + std::to_string(unix), totp::Base32(secret)});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, totp::CodeAt(secret, At(unix)) + "\n");
  }
}

TEST(Totp, AcceptsTheStepsBesideTheCurrentOneAndEachStepOnce) {
  // This instant lies 5 s into its step, since 1,700,000,010 is a multiple of 30. Shifts of 30 s
  // land in the neighbouring steps and shifts of 60 s two steps away, outside the window.
  const auto now = At(1'700'000'015);
  const std::uint64_t step = totp::StepAt(now);
  // A code counts only if its step is later than lastUsed. With lastUsed at step - 1, the current
  // code passes, but the code from 30 s ago, which belongs to that very step, is refused.
  const struct {
    std::int64_t offset;
    std::optional<std::uint64_t> lastUsed;
    std::optional<std::uint64_t> accepted;
  } cases[] = {
      {0, std::nullopt, step},
      {-30, std::nullopt, step - 1},
      {30, std::nullopt, step + 1},
      {-60, std::nullopt, std::nullopt},
      {60, std::nullopt, std::nullopt},
      {0, step, std::nullopt},
      {0, step - 1, step},
      {-30, step - 1, std::nullopt},
      {30, step, step + 1},
  };
  for (const auto& c : cases) {
    // The code is made for the shifted time but judged at now, like a code from a device whose
    // clock is off.
    const std::string code = totp::CodeAt(kRFCSecret, now + seconds(c.offset));
    EXPECT_EQ(totp::MatchingStep(kRFCSecret, code, now, c.lastUsed), c.accepted) << c.offset;
  }
  EXPECT_EQ(totp::MatchingStep(kRFCSecret, "12345", now, std::nullopt), std::nullopt);
}

TEST(Totp, Base32RoundTripsAndRefusesWhatIsNotBase32) {
  EXPECT_EQ(totp::Base32(kRFCSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // One byte gives two digits: 0x66 is 01100 110, filled up with zeros to 01100 11000, which are M
  // and Y. No padding is written.
  EXPECT_EQ(totp::Base32("f"), "MY");
  EXPECT_EQ(totp::Base32("foobar"), "MZXW6YTBOI");
  // Lengths 0 to 11 pass through every remainder modulo 5, the group size of base32, and include
  // the empty string.
  for (std::size_t n = 0; n < 12; ++n) {
    const std::string bytes(kRFCSecret.substr(0, n));
    EXPECT_EQ(totp::FromBase32(totp::Base32(bytes)), bytes) << n;
  }
  EXPECT_EQ(totp::FromBase32("mzxw 6ytb oi======"), "foobar");
  // One, three or six digits cannot end a whole number of bytes, 1 and 8 are not in the alphabet,
  // and "=" may not stand before a digit.
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MZ1", "MZ8", "MZ=X"})
    EXPECT_EQ(totp::FromBase32(bad), std::nullopt) << bad;
}

TEST(Totp, ParsesCodesAsTyped) {
  // The row with a zero byte splits its literal, because "\0456" would be read as one octal escape
  // followed by 6. The last row shows that surrounding blanks are tolerated only up to some
  // length.
  const struct {
    std::string typed;
    std::optional<std::string> code;
  } cases[] = {{"123456", "123456"},
               {"123 456", "123456"},
               {" 000000 ", "000000"},
               {"12345", std::nullopt},
               {"1234567", std::nullopt},
               {"12345a", std::nullopt},
               {"١٢٣٤٥٦", std::nullopt},
               {"", std::nullopt},
               {std::string("123\0"
                            "456",
                            7),
                std::nullopt},
               {std::string(100, ' ') + "123456", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(totp::ParseCode(c.typed), c.code) << c.typed;
}

TEST(Totp, RecoveryCodesAreFreshAndParseAsTyped) {
  const std::string code = totp::NewRecoveryCode();
  ASSERT_EQ(code.size(), totp::kRecoveryCodeChars + 1);
  EXPECT_EQ(code[5], '-');
  EXPECT_NE(code, totp::NewRecoveryCode());
  std::string bare = code;
  bare.erase(5, 1);
  // The parsed form drops the hyphen and, as the rows below show, blanks and upper case too, so
  // different ways of typing one code compare equal.
  EXPECT_EQ(totp::ParseRecoveryCode(code), bare);
  const struct {
    std::string typed;
    std::optional<std::string> code;
  } cases[] = {{"ABCDE-FGHIJ", "abcdefghij"},
               {"abcde fghij", "abcdefghij"},
               {"abcdefghij", "abcdefghij"},
               {"abcde-fghi", std::nullopt},
               {"abcde-fghi1", std::nullopt},
               {"abcde-fghijk", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(totp::ParseRecoveryCode(c.typed), c.code) << c.typed;
}

TEST(Totp, OtpauthURINamesTheIssuerAndAccount) {
  EXPECT_EQ(totp::OtpauthURI("kelvra", "ann@x.test", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/kelvra:ann@x.test?secret=JBFHX9CSUMMI2IFV&issuer=kelvra");
  // In the label a space becomes %20 and a plus %2B, since some readers take a bare plus for a
  // space, while "@" stays.
  EXPECT_EQ(totp::OtpauthURI("My App", "a+b@x.test", "JBSW"),
            "otpauth://totp/My%20App:a%2Bb@x.test?secret=JBSW&issuer=My%20App");
}

}  // namespace
