// The shape of an address mail can go to, and of a language code, as registration takes them.

#include "service/authService/account_fields.h"
#include "utils/responseErrors/response_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace auth = service::authService;
namespace rerr = utils::responseErrors;

// Each row pairs an address with the exact error it must give, so a row fails when the address is
// refused for a different reason than the one listed.
TEST(MailableEmail, OneLocalPartAtOneDomainOfLabels) {
  struct Case {
    std::string email;  // in normal form, as the service passes it
    const errors::Error* want;  // nullptr: accepted
  };
  const std::string local64(64, 'a');
  // "@x.test" takes 7 octets, so the three long rows are 247 + 7 = 254 (accepted), 255 (invalid)
  // and 256 (too long): the two limits give different errors. A domain label may have 63 octets
  // but not 64. The row with a NUL passes its length, 3 + 1 + 7 = 11, because a plain literal
  // would end at "ann". In the last row \xc3 opens a two-byte UTF-8 sequence that "(" cannot
  // continue, and such malformed text gives ErrInvalidBody instead of ErrInvalidEmail.
  const Case cases[] = {
      {"ann@x.test", nullptr},
      {"ann.lee+tag@mail.example.co.uk", nullptr},
      {"o'neil!#$%&*/=?^_`{|}~-@x.test", nullptr},
      {"1@2.3", nullptr},
      {"zo\xc3\xab@x-y.test", nullptr},  // letters beyond ASCII in the local part
      {"ann@x--y.test", nullptr},
      {std::string(247, 'a') + "@x.test", nullptr},  // 254 octets
      {std::string(248, 'a') + "@x.test", &rerr::ErrInvalidEmail},
      {std::string(249, 'a') + "@x.test", &rerr::ErrEmailTooLong},  // 256 characters: the column first
      {"ann@" + std::string(63, 'd') + ".test", nullptr},
      {"ann@" + std::string(64, 'd') + ".test", &rerr::ErrInvalidEmail},
      {"no-at-sign", &rerr::ErrInvalidEmail},
      {"@x.test", &rerr::ErrInvalidEmail},
      {"ann@", &rerr::ErrInvalidEmail},
      {"ann@x", &rerr::ErrInvalidEmail},  // one label
      {"a@b, c@d.test", &rerr::ErrInvalidEmail},
      {"a@b.test,c@d.test", &rerr::ErrInvalidEmail},
      {"a;b@x.test", &rerr::ErrInvalidEmail},
      {"ann lee@x.test", &rerr::ErrInvalidEmail},
      {"ann\t@x.test", &rerr::ErrInvalidEmail},
      {"ann\r\nBcc: eve@x.test", &rerr::ErrInvalidEmail},
      {"ann@x.test\r\nBcc: eve@x.test", &rerr::ErrInvalidEmail},
      {std::string("ann\0@x.test", 11), &rerr::ErrInvalidEmail},
      {"ann\x7f@x.test", &rerr::ErrInvalidEmail},
      {"ann\xc2\x85@x.test", &rerr::ErrInvalidEmail},      // NEL, a C1 control
      {"ann\xc2\xa0@x.test", &rerr::ErrInvalidEmail},      // no-break space
      {"ann\xe2\x80\xa8@x.test", &rerr::ErrInvalidEmail},  // line separator
      {"ann\xe2\x80\x8b@x.test", &rerr::ErrInvalidEmail},  // zero-width space
      {"\"ann\"@x.test", &rerr::ErrInvalidEmail},
      {"<ann@x.test>", &rerr::ErrInvalidEmail},
      {"Ann <ann@x.test>", &rerr::ErrInvalidEmail},
      {"ann(c)@x.test", &rerr::ErrInvalidEmail},
      {"a@b@x.test", &rerr::ErrInvalidEmail},
      {".ann@x.test", &rerr::ErrInvalidEmail},
      {"ann.@x.test", &rerr::ErrInvalidEmail},
      {"an..n@x.test", &rerr::ErrInvalidEmail},
      {"ann@-x.test", &rerr::ErrInvalidEmail},
      {"ann@x-.test", &rerr::ErrInvalidEmail},
      {"ann@x..test", &rerr::ErrInvalidEmail},
      {"ann@.x.test", &rerr::ErrInvalidEmail},
      {"ann@x.test.", &rerr::ErrInvalidEmail},
      {"ann@x_y.test", &rerr::ErrInvalidEmail},
      {"ann@[127.0.0.1]", &rerr::ErrInvalidEmail},
      {"ann@x\xc3\xab.test", &rerr::ErrInvalidEmail},  // the domain in ASCII only
      {"ann@x.test/../y", &rerr::ErrInvalidEmail},
      {"\xc3(@x.test", &rerr::ErrInvalidBody},
  };
  for (const Case& c : cases) {
    // Names the address in a failure message, since every row shares the same assertions.
    SCOPED_TRACE(c.email);
    const auto r = auth::CheckMailableEmail(c.email);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // The error is read on the next line and exists only on a refusal, so this one is an ASSERT;
      // it ends the test, and later rows do not run.
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << r.error().Text();
    }
  }
}

// Checks both functions against one table, so that the yes-or-no answer and the filtered value
// cannot drift apart.
TEST(LangTag, TwoOrThreeLettersWithOneOptionalSubtag) {
  struct Case {
    std::string lang;
    bool tag;
  };
  // The subtag rows mark its range: 2 characters ("pl-PL") to 8 ("de-12345678") pass, while 1
  // ("en-x") and 9 ("de-123456789") fail. Digits are fine there but not in the first part, as "e1"
  // shows. A line end or NUL after a good code must also be refused; the explicit length 3 keeps
  // that NUL in the string.
  const Case cases[] = {
      {"en", true},
      {"PL", true},
      {"fil", true},
      {"pl-PL", true},
      {"zh-Hant", true},
      {"es-419", true},
      {"de-12345678", true},
      {"", false},
      {"e", false},
      {"engl", false},
      {"en-", false},
      {"en-x", false},
      {"de-123456789", false},
      {"en-US-x", false},
      {"en_US", false},
      {"e1", false},
      {"en\r\nX: y", false},
      {"en\n", false},
      {std::string("en\0", 3), false},
      {" en", false},
      {"../x", false},
      {"en/../..", false},
      {"\xc3\xa9n", false},
      {"-en", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(auth::IsLangTag(c.lang), c.tag);
    // An accepted code comes back unchanged, case included ("PL" stays "PL"), and anything else
    // becomes the empty string.
    EXPECT_EQ(auth::KnownLangOrEmpty(c.lang), c.tag ? c.lang : std::string());
  }
}

}  // namespace
