/*
 * Checks how HTML is produced: text is escaped, link addresses are filtered by scheme, and the
 * writer applies both while it nests elements. The escaping and the filter are tested alone first,
 * then together through the writer's output.
 */
#include <html/html.h>

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace {

TEST(HtmlEscape, EscapesTheFiveSpecialCharactersAndNothingElse) {
  EXPECT_EQ(html::Escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(html::Escape("zażółć – 日本 \t\n/=`"), "zażółć – 日本 \t\n/=`");
  // Existing entities are escaped again, so text must pass through Escape only once.
  EXPECT_EQ(html::Escape("&amp;"), "&amp;amp;");
}

struct UrlCase {
  const char* url;
  bool passes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UrlCase. Otherwise failures would show the struct's raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class SanitizeURLTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SanitizeURLTest, AllowsOnlyListedSchemesInAnyCase) {
  const auto& c = GetParam();
  // An accepted address comes back unchanged, including its letter case. A refused one is replaced
  // as a whole.
  EXPECT_EQ(html::SanitizeURL(c.url), c.passes ? std::string(c.url) : std::string(html::kInvalidURL)) << c.url;
}

// Whatever precedes a colon counts as the scheme unless a slash comes first. So "?q=a:b" is
// refused, with "?q=a" as its scheme, while "/a:b" passes. Blanks and control characters are not
// stripped before the comparison.
INSTANTIATE_TEST_SUITE_P(
    Links, SanitizeURLTest,
    ::testing::Values(UrlCase{"http://example.test/a?b=c&d=e", true}, UrlCase{"HTTPS://example.test/", true},
                      UrlCase{"hTtP://x", true}, UrlCase{"mailto:a@example.test", true}, UrlCase{"TEL:+4812345", true},
                      UrlCase{"ftp://x/y", true}, UrlCase{"FtPs://x/y", true},
                      UrlCase{"/pl/verify-email?token=abc", true}, UrlCase{"relative/path", true},
                      UrlCase{"/a:b", true},  // a slash before the first colon: no scheme
                      UrlCase{"", true}, UrlCase{"file:///etc/passwd", false}, UrlCase{"javascript:alert(1)", false},
                      UrlCase{"JavaScript:alert(1)", false}, UrlCase{"data:text/html,<b>x</b>", false},
                      UrlCase{" javascript:alert(1)", false}, UrlCase{"java\tscript:alert(1)", false},
                      UrlCase{"https\n:x", false}, UrlCase{"?q=a:b", false}, UrlCase{"httpx://x", false},
                      UrlCase{":nothing", false}));

TEST(HtmlWriter, EscapesTextAndAttributesAndSanitisesLinks) {
  html::Writer w;
  w.Constant(html::ConstMarkup("<!doctype html>"));
  // What the callback writes lands between the opening and closing tags.
  w.Element("div", {{"class", "a\"b"}, {"title", "<x>"}}, [&] {
    w.Element("a", {{"href", "javascript:alert('x')"}}, "go & see");
    // An accepted address is still escaped as an attribute, so its "&" and quotes can't end the
    // value.
    w.Element("a", {{"href", "https://x.test/?a=1&b=\"2\""}}, "ok");
    w.Void("img", {{"src", "file:///etc/passwd"}, {"alt", "it's"}});
    w.Text("<script>");
  });
  EXPECT_EQ(w.Str(),
            "<!doctype html><div class=\"a&#34;b\" title=\"&lt;x&gt;\">"
            "<a href=\"about:invalid#blocked-link\">go &amp; see</a>"
            "<a href=\"https://x.test/?a=1&amp;b=&#34;2&#34;\">ok</a>"
            "<img src=\"about:invalid#blocked-link\" alt=\"it&#39;s\">&lt;script&gt;</div>");
}

TEST(HtmlWriter, RenderGivesAFreshBufferEachTime) {
  const html::Component c = [](html::Writer& w) { w.Element("p", {}, "x"); };
  EXPECT_EQ(html::Render(c), "<p>x</p>");
  EXPECT_EQ(html::Render(c), "<p>x</p>");
  // A null component gives an empty string and is not called.
  EXPECT_EQ(html::Render(nullptr), "");
}

}  // namespace
