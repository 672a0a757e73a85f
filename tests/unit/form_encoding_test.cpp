// The form encoding of query strings and bodies sent to outside services.

#include <httpclient/form.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FormEncoding, QueryEscapeKeepsOnlyUnreservedBytes) {
  // Escaping works on bytes: "é" is two bytes in UTF-8 and gives two escapes. The last input
  // passes its length, 3, because a string built from the bare literal would end at the leading
  // zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"+&=%?#/:", "%2B%26%3D%25%3F%23%2F%3A"},
      {"https://www.googleapis.com/auth/userinfo.email", "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email"},
      {"é", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(httpclient::QueryEscape(in), out) << in;
}

TEST(FormEncoding, EncodeKeepsTheGivenOrderAndDecodeUndoesIt) {
  // The second value contains both separators. Unless they were escaped, decoding would split it
  // into two fields.
  const std::vector<httpclient::Field> fields = {{"z", "1"}, {"a key", "x&y=z"}, {"empty", ""}};
  const std::string encoded = httpclient::EncodeForm(fields);
  EXPECT_EQ(encoded, "z=1&a+key=x%26y%3Dz&empty=");
  EXPECT_EQ(httpclient::DecodeForm(encoded), fields);
  EXPECT_EQ(httpclient::EncodeForm({}), "");
}

// Empty pieces between ampersands are skipped, a name without "=" gets an empty value, malformed
// percent escapes stay as written, and only the first "=" separates name from value.
TEST(FormEncoding, DecodeToleratesOddInput) {
  using F = std::vector<httpclient::Field>;
  EXPECT_EQ(httpclient::DecodeForm(""), F{});
  EXPECT_EQ(httpclient::DecodeForm("&&a=1&&"), (F{{"a", "1"}}));
  EXPECT_EQ(httpclient::DecodeForm("flag"), (F{{"flag", ""}}));
  EXPECT_EQ(httpclient::DecodeForm("a=%zz%4"), (F{{"a", "%zz%4"}}));
  EXPECT_EQ(httpclient::DecodeForm("a=b=c"), (F{{"a", "b=c"}}));
}

}  // namespace
