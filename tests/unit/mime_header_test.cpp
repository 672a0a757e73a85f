// Header fields for servers without SMTPUTF8: which texts stay as they are, which become encoded
// words, and for long texts of every kind the limits of encoded words and their lines, whole
// characters in every word, and the text given back by decoding.

#include <mime/header.h>

#include "support/mail_decode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct FieldCase {
  const char* name;
  std::string field;
  std::string want;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class HeaderFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(HeaderFields, AreWrittenAsExpected) { EXPECT_EQ(GetParam().field, GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderFields,
    ::testing::Values(
        FieldCase{"ascii_subject", mime::UnstructuredField("Subject", "Reset your password", false),
                  "Subject: Reset your password\r\n"},
        FieldCase{"utf8_subject", mime::UnstructuredField("Subject", "Potwierdź swój adres e-mail", false),
                  "Subject: =?UTF-8?Q?Potwierd=C5=BA_sw=C3=B3j_adres_e-mail?=\r\n"},
        FieldCase{"utf8_subject_to_an_smtputf8_server",
                  mime::UnstructuredField("Subject", "Potwierdź swój adres e-mail", true),
                  "Subject: Potwierdź swój adres e-mail\r\n"},
        // Text that looks like an encoded word would be decoded by the reader.
        FieldCase{"encoded_word_lookalike", mime::UnstructuredField("Subject", "=?UTF-8?Q?x?=", true),
                  "Subject: =?UTF-8?Q?=3D=3FUTF-8=3FQ=3Fx=3F=3D?=\r\n"},
        FieldCase{"q_specials", mime::UnstructuredField("Subject", "a_b?c=d \"e\"\tö", false),
                  "Subject: =?UTF-8?Q?a=5Fb=3Fc=3Dd_=22e=22=09=C3=B6?=\r\n"},
        // A line break cannot reach the header raw, even past the caller's own check.
        FieldCase{"line_break", mime::UnstructuredField("Subject", "Hi\r\nBcc: x@example.test", false),
                  "Subject: =?UTF-8?Q?Hi=0D=0ABcc=3A_x=40example=2Etest?=\r\n"},
        FieldCase{"leading_blank_kept", mime::UnstructuredField("Subject", " a", false), "Subject: =?UTF-8?Q?_a?=\r\n"},
        FieldCase{"ascii_name", mime::MailboxField("From", "Velmora", "noreply@kelvra.test", false),
                  "From: Velmora <noreply@kelvra.test>\r\n"},
        FieldCase{"utf8_name", mime::MailboxField("From", "Zespół Velmora", "noreply@kelvra.test", false),
                  "From: =?UTF-8?Q?Zesp=C3=B3=C5=82_Velmora?= <noreply@kelvra.test>\r\n"},
        FieldCase{"utf8_name_to_an_smtputf8_server",
                  mime::MailboxField("From", "Zespół Velmora", "n@kelvra.test", true),
                  "From: Zespół Velmora <n@kelvra.test>\r\n"},
        // A comma or a dot would split or break the address; as an encoded word it is only text.
        FieldCase{"name_with_specials", mime::MailboxField("From", "Velmora, Inc.", "n@kelvra.test", true),
                  "From: =?UTF-8?Q?Velmora=2C_Inc=2E?= <n@kelvra.test>\r\n"},
        FieldCase{"empty_name", mime::MailboxField("From", "", "n@kelvra.test", false), "From:  <n@kelvra.test>\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Word {
  std::string text;   // the encoded word
  std::string octets; // what it decodes to
};

std::vector<std::string> Lines(const std::string& field) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < field.size()) {
    const auto eol = field.find("\r\n", pos);
    out.push_back(field.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return out;
}

// Every encoded word of a field, each decoded on its own.
std::vector<Word> Words(const std::string& field) {
  std::vector<Word> out;
  for (std::size_t start = field.find("=?UTF-8?Q?"); start != std::string::npos;
       start = field.find("=?UTF-8?Q?", start)) {
    const auto end = field.find("?=", start + 10) + 2;
    const std::string text = field.substr(start, end - start);
    out.push_back({text, testsupport::DecodeHeaderValue(text)});
    start = end;
  }
  return out;
}

TEST(HeaderFields, LongTextsBecomeFoldedWordsOfWholeCharacters) {
  std::vector<std::string> texts;
  for (std::size_t shift = 0; shift < 12; ++shift) {
    std::string text(shift, 'a');
    for (int i = 0; i < 60; ++i) text += i % 3 == 0 ? "😀" : i % 3 == 1 ? "ż " : "€_=";
    texts.push_back(text);
  }
  texts.push_back(std::string(200, 'x'));  // plain ASCII, but far beyond a line
  for (const auto& text : texts) {
    for (const auto& field : {mime::UnstructuredField("Subject", text, false),
                              mime::MailboxField("From", text, "noreply@kelvra.test", false)}) {
      std::string decoded;
      for (const auto& w : Words(field)) {
        ASSERT_LE(w.text.size(), 75u) << w.text;
        // A word starts on a character: never with a continuation octet.
        ASSERT_NE(static_cast<unsigned char>(w.octets.front()) & 0xC0, 0x80) << w.text;
        decoded += w.octets;
      }
      ASSERT_EQ(decoded, text) << field;
      const auto all = Lines(field);
      ASSERT_GT(all.size(), 1u);
      for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_LE(all[i].size(), 76u) << all[i];
        if (i > 0) {
          ASSERT_EQ(all[i].front(), ' ') << field;
        }
        for (char c : all[i]) ASSERT_TRUE(c >= 32 && c <= 126) << all[i];
      }
      if (field.starts_with("From")) {
        EXPECT_TRUE(field.ends_with(" <noreply@kelvra.test>\r\n")) << field;
      }
    }
  }
}

}  // namespace
