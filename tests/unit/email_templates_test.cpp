// The HTML bodies of the three transactional mails, rendered from the in-memory translation store.

#include "model/i18n.h"
#include "service/emailService/templates.h"
#include "utils/i18n/translations_store.h"

#include "support/translation_rows.h"

#include <html/html.h>

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using service::emailService::newUserAdminNotificationTemplate;
using service::emailService::passwordResetEmailTemplate;
using service::emailService::verificationEmailTemplate;

// These are bare keys; a text that is not found shows up in the mails with the component in front,
// as in email.email_greeting. LoadStore derives the language 1 texts from this list, so a key
// added to a template also belongs here, or its mail shows the key instead of capitals.
const std::vector<std::string> kEmailKeys = {"email_verification_subject",
                                             "email_verification_title",
                                             "email_verification_message1",
                                             "email_verification_note",
                                             "email_verify_button",
                                             "email_password_reset_subject",
                                             "email_password_reset_title",
                                             "email_password_reset_message1",
                                             "email_password_reset_warning",
                                             "email_reset_button",
                                             "email_warning_title",
                                             "email_ignore",
                                             "email_ignore_reset",
                                             "email_greeting",
                                             "email_or_copy",
                                             "email_footer",
                                             "email_admin_notification_title"};

// The e-mail texts live in component email of scope Backend.
model::Translation Text(std::uint64_t lang, const std::string& key, const std::string& data) {
  return testsupport::BackendText(lang, "email", key, data);
}

// Language 1 has every text as "<KEY>" in capitals, except a few with characters that must be
// escaped; language 2 only has the notice title.
void LoadStore() {
  std::vector<model::Translation> rows;
  for (const auto& key : kEmailKeys) {
    std::string upper = key;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rows.push_back(Text(1, key, upper));
  }
  // The loop above already added rows for these two keys in language 1. The tests expect the texts
  // below, so they depend on the later row winning when the store is loaded.
  rows.push_back(Text(1, "email_greeting", "Hello <b>friend</b> & co,"));
  rows.push_back(Text(1, "email_verify_button", "Verify \"now\" - it's quick"));
  // Language 1 holds this title as EMAIL_ADMIN_NOTIFICATION_TITLE, so a notice rendered in the
  // wrong language can be told apart.
  rows.push_back(Text(2, "email_admin_notification_title", "Nowy użytkownik <admin>"));
  utils::i18n::TransStore().LoadTranslations(rows);
}

// Relies on a load replacing the former contents, so that loading no rows leaves no texts.
void EmptyStore() { utils::i18n::TransStore().LoadTranslations({}); }

// The URL the html library puts in place of a link whose scheme it does not accept. The cases
// below look for it in href attributes.
const std::string kInvalid(html::kInvalidURL);

// The title is inserted as it stands, so callers pass it already escaped. The result ends with the
// opening style tag, which is where Split ends the head.
std::string HeadFor(const std::string& escapedTitle) {
  return "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"><title>" +
         escapedTitle + "</title><style>";
}

// Splits a document into head (through "<style>"), style sheet and the rest (from "</style>").
struct Parts {
  // For a document with both style tags, joining the three strings in this order gives the
  // document back.
  std::string head, css, rest;
};
// The 7 is the length of "<style>", which stays with the head, while "</style>" begins the rest.
// If a tag is missing, the whole document is returned as the head, so a comparison with HeadFor
// fails and prints all of it.
Parts Split(const std::string& doc) {
  const auto open = doc.find("<style>");
  const auto close = doc.find("</style>");
  if (open == std::string::npos || close == std::string::npos) return {doc, "", ""};
  return {doc.substr(0, open + 7), doc.substr(open + 7, close - open - 7), doc.substr(close)};
}

// Begins with the closing style tag to match the rest that Split returns. All three arguments are
// inserted unescaped, so expected texts must be written in their escaped form.
std::string Frame(const std::string& heading, const std::string& body, const std::string& footer) {
  return "</style></head><body style=\"margin:0;padding:0;background:#f4f4f4;\"><div class=\"container\">"
         "<div class=\"email-wrapper\"><div class=\"email-header\"><h1>" +
         heading + "</h1></div><div class=\"email-body\">" + body + "</div><div class=\"email-footer\"><p>" + footer +
         "</p></div></div></div></body></html>";
}

// The translation store is shared by the whole process. Loading it before each test and emptying
// it afterwards keeps these texts from reaching tests that expect keys.
class EmailTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadStore(); }
  void TearDown() override { EmptyStore(); }
};

// Head and rest are compared as whole strings, so any change in markup, order or spacing outside
// the style sheet fails here. The sheet has its own test below.
TEST_F(EmailTemplatesTest, VerificationMailHasTheWholeStructureInOrder) {
  // The & in the link must come out as &amp;amp; both in the href and in the visible copy. The
  // button text covers the two quote characters, which become &amp;#34; and &amp;#39;.
  const std::string doc = verificationEmailTemplate("https://app.test/pl/verify-email?token=ab&c", 1);
  const auto parts = Split(doc);
  EXPECT_EQ(parts.head, HeadFor("EMAIL_VERIFICATION_TITLE"));
  EXPECT_EQ(parts.rest,
            Frame("EMAIL_VERIFICATION_TITLE",
                  "<p>Hello &lt;b&gt;friend&lt;/b&gt; &amp; co,</p><p>EMAIL_VERIFICATION_MESSAGE1</p>"
                  "<div style=\"text-align: center;\"><a href=\"https://app.test/pl/verify-email?token=ab&amp;c\" "
                  "class=\"button\">Verify &#34;now&#34; - it&#39;s quick</a></div><p>EMAIL_OR_COPY</p>"
                  "<div class=\"link-container\">https://app.test/pl/verify-email?token=ab&amp;c</div>"
                  "<p><strong>EMAIL_VERIFICATION_NOTE</strong></p><p>EMAIL_IGNORE</p>",
                  "EMAIL_FOOTER"));
}

// Here title and heading differ: the head carries the reset title, while the h1 holds the
// greeting, which therefore does not appear again as a first paragraph.
TEST_F(EmailTemplatesTest, PasswordResetMailIsHeadedByTheGreetingAndTitledByTheResetTitle) {
  const std::string doc = passwordResetEmailTemplate("https://app.test/en/reset-password?token=T", 1);
  const auto parts = Split(doc);
  EXPECT_EQ(parts.head, HeadFor("EMAIL_PASSWORD_RESET_TITLE"));
  EXPECT_EQ(parts.rest,
            Frame("Hello &lt;b&gt;friend&lt;/b&gt; &amp; co,",
                  "<p>EMAIL_PASSWORD_RESET_MESSAGE1</p><div style=\"text-align: center;\">"
                  "<a href=\"https://app.test/en/reset-password?token=T\" class=\"button\">EMAIL_RESET_BUTTON</a></div>"
                  "<p>EMAIL_OR_COPY</p><div class=\"link-container\">https://app.test/en/reset-password?token=T</div>"
                  "<div class=\"warning\"><strong>EMAIL_WARNING_TITLE</strong> EMAIL_PASSWORD_RESET_WARNING</div>"
                  "<p>EMAIL_IGNORE_RESET</p>",
                  "EMAIL_FOOTER"));
}

// The template takes no language. Its title is looked up in language 2, and the body and footer
// are fixed text. The user name is escaped, and /admin/users is appended to the base URL for the
// button.
TEST_F(EmailTemplatesTest, AdminNoticeIsFixedEnglishWithTheTitleOfLanguageTwo) {
  const std::string doc = newUserAdminNotificationTemplate("new@example.test", "Anna & Bob", "https://app.test");
  const auto parts = Split(doc);
  EXPECT_EQ(parts.head, HeadFor("Nowy użytkownik &lt;admin&gt;"));
  EXPECT_EQ(parts.rest,
            Frame("New User Registration",
                  "<p>Hello Administrator,</p><p>A new user has completed their registration and requires repository "
                  "access.</p><div class=\"info-box\"><strong>User Details:</strong><p><strong>Name:</strong> Anna "
                  "&amp; Bob</p><p><strong>Email:</strong> new@example.test</p></div><p>Please assign the appropriate "
                  "repositories to this user in the admin panel.</p><div style=\"text-align: center;\">"
                  "<a href=\"https://app.test/admin/users\" class=\"button\">Go to Admin Panel</a></div>",
                  "This is an automated notification."));
}

// Works in two halves: collect the selectors from the sheet, collect the classes from the markup
// of all three mails, then compare the two sets in both directions. An unused rule fails just as a
// missing one does.
TEST_F(EmailTemplatesTest, StyleSheetStylesTheClassesTheMailsUseAndNothingElse) {
  // The selectors of the sheet, each once; their declarations are the layout's to change.
  const std::string css = Split(verificationEmailTemplate("x", 1)).css;
  std::set<std::string> selectors;
  // Takes its argument by value and shortens that copy. A string of white space alone becomes
  // empty, which the check after the loop relies on.
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  std::size_t pos = 0;
  // pos stands just past the last closing brace, so the text from there to the next opening brace
  // is a selector. For "body { x } .a { y }" the loop yields "body" and then ".a".
  for (std::size_t open; (open = css.find('{', pos)) != std::string::npos;) {
    const auto close = css.find('}', open);
    ASSERT_NE(close, std::string::npos) << css;
    // The next opening brace must lie beyond this block's end. After the last block find returns
    // npos, the largest value, so the check holds there too. A media query would fail, as it nests
    // blocks.
    EXPECT_GT(css.find('{', open + 1), close) << "nested block: " << css;
    const std::string selector = trim(css.substr(pos, open - pos));
    // insert reports false in second when the selector is already in the set.
    EXPECT_TRUE(selectors.insert(selector).second) << "twice: " << selector;
    pos = close + 1;
  }
  // Whatever follows the last block may only be white space, so a trailing fragment without braces
  // is noticed.
  EXPECT_EQ(trim(css.substr(pos)), "");

  // Every mail uses the one sheet; the classes they use, from their markup.
  std::set<std::string> used;
  // The delimiter re is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. The group takes the whole attribute value, so an
  // element with two classes would be recorded as one name with a space in it and find no rule.
  const std::regex classAttribute(R"re(class="([^"]+)")re");
  for (const std::string& doc :
       {verificationEmailTemplate("https://a.test/", 1), passwordResetEmailTemplate("https://a.test/", 1),
        newUserAdminNotificationTemplate("a@b.test", "Anna", "https://a.test")}) {
    EXPECT_EQ(Split(doc).css, css);
    // A default-constructed iterator marks the end. The matches point into doc, which lives for
    // the whole pass of the loop.
    for (std::sregex_iterator it(doc.begin(), doc.end(), classAttribute), end; it != end; ++it) {
      // The dot is added so that the class compares equal to a selector of the sheet.
      used.insert("." + (*it)[1].str());
    }
  }
  // info-box and warning are left to the mail client's defaults: they have no rule.
  for (const auto& cls : used) {
    // The absence of a rule is checked as well, so styling one of these two classes means changing
    // this branch.
    if (cls == ".info-box" || cls == ".warning") {
      EXPECT_FALSE(selectors.contains(cls)) << cls;
    } else {
      EXPECT_TRUE(selectors.contains(cls)) << "no rule for " << cls;
    }
  }
  // No rule for markup the mails do not have: each selector starts at body or a class they use.
  for (const auto& selector : selectors) {
    // Takes the part before the first space, so ".a p" is judged by ".a"; without a space the
    // whole selector is used. A selector such as ".a:hover" or a comma list would not match a
    // class name here and would fail.
    const std::string first = selector.substr(0, selector.find(' '));
    EXPECT_TRUE(first == "body" || used.contains(first)) << "rule for nothing: " << selector;
  }
}

// render is a function and not a finished string because the parameters are set up before the
// fixture has loaded the store. The call inside the test body sees the loaded texts.
struct HtmlCase {
  const char* name;
  std::function<std::string()> render;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const HtmlCase& c, std::ostream* os) { *os << c.name; }

class EmailHtmlCases : public ::testing::TestWithParam<HtmlCase> {
 protected:
  void SetUp() override { LoadStore(); }
  void TearDown() override { EmptyStore(); }
};

// Looks for substrings only, and case matters. An empty absent list simply checks nothing. The
// full document is added to each message, as the missing piece alone says little.
TEST_P(EmailHtmlCases, RendersAsExpected) {
  const auto& c = GetParam();
  const std::string doc = c.render();
  for (const auto& s : c.present) EXPECT_NE(doc.find(s), std::string::npos) << "missing: " << s << "\n" << doc;
  for (const auto& s : c.absent) EXPECT_EQ(doc.find(s), std::string::npos) << "unexpected: " << s << "\n" << doc;
}

// The name of a case becomes part of the test name, so it must be unique and made of letters,
// digits and underscores. For the rejected links the href is replaced while the visible copy keeps
// the original address, escaped. Language 7 has no texts, and the absent "EMAIL_" shows that
// language 1 does not step in for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmailHtmlCases,
    ::testing::Values(HtmlCase{"tag_in_translation_shows_literally",
                               [] { return verificationEmailTemplate("https://a.test/", 1); },
                               {"<p>Hello &lt;b&gt;friend&lt;/b&gt; &amp; co,</p>"},
                               {"<b>"}},
                      HtmlCase{"ampersand_in_user_name",
                               [] {
                                 // The raw forms are listed as absent, so a second, unescaped use
                                 // of the name elsewhere in the notice would also be caught.
                                 return newUserAdminNotificationTemplate("a@b.test", "Smith & Sons <Ltd>",
                                                                         "https://a.test");
                               },
                               {"<strong>Name:</strong> Smith &amp; Sons &lt;Ltd&gt;</p>"},
                               {"Smith & Sons", "<Ltd>"}},
                      HtmlCase{"file_link_is_replaced_in_the_button_only",
                               [] { return verificationEmailTemplate("file:///etc/passwd?a=<1>", 1); },
                               {"<a href=\"" + kInvalid + "\" class=\"button\">",
                                "<div class=\"link-container\">file:///etc/passwd?a=&lt;1&gt;</div>"},
                               {"href=\"file:"}},
                      HtmlCase{"javascript_link_in_the_reset_mail",
                               [] { return passwordResetEmailTemplate("JavaScript:alert(1)", 1); },
                               {"<a href=\"" + kInvalid + "\" class=\"button\">",
                                "<div class=\"link-container\">JavaScript:alert(1)</div>"},
                               {"href=\"JavaScript"}},
                      HtmlCase{"upper_case_https_passes",
                               [] { return passwordResetEmailTemplate("HTTPS://a.test/x?token=T", 1); },
                               {"<a href=\"HTTPS://a.test/x?token=T\" class=\"button\">"},
                               {kInvalid}},
                      HtmlCase{"relative_link_passes",
                               [] { return verificationEmailTemplate("/pl/verify-email?token=T", 1); },
                               {"<a href=\"/pl/verify-email?token=T\" class=\"button\">",
                                "<div class=\"link-container\">/pl/verify-email?token=T</div>"},
                               {kInvalid}},
                      HtmlCase{"admin_button_follows_the_base_url",
                               [] { return newUserAdminNotificationTemplate("a@b.test", "A", "https://b.test/app"); },
                               {"<a href=\"https://b.test/app/admin/users\" class=\"button\">Go to Admin Panel</a>"},
                               {}},
                      HtmlCase{"admin_base_url_with_a_bad_scheme",
                               [] { return newUserAdminNotificationTemplate("a@b.test", "A", "vbscript:x"); },
                               {"<a href=\"" + kInvalid + "\" class=\"button\">"},
                               {"vbscript"}},
                      HtmlCase{"unknown_language_shows_keys",
                               [] { return verificationEmailTemplate("https://a.test/", 7); },
                               {"<title>email.email_verification_title</title>", "<p>email.email_greeting</p>"},
                               {"EMAIL_"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses no fixture, so it empties the store itself and does not depend on which tests ran before.
TEST(EmailTemplatesEmptyStore, EveryTranslatedPlaceShowsItsKeyAndTheDocumentIsComplete) {
  EmptyStore();
  const std::string verification = verificationEmailTemplate("https://a.test/v", 1);
  // The surrounding > and < require the key to be the entire text of an element, not just part of
  // it.
  for (const char* key :
       {"email_verification_title", "email_greeting", "email_verification_message1", "email_verify_button",
        "email_or_copy", "email_verification_note", "email_ignore", "email_footer"}) {
    EXPECT_NE(verification.find(std::string(">email.") + key + "<"), std::string::npos) << key;
  }
  const std::string reset = passwordResetEmailTemplate("https://a.test/r", 1);
  // email_password_reset_warning is not in this list because it follows a closing tag and a space,
  // so the pattern with > directly before it cannot match. The check after the loop covers it.
  for (const char* key :
       {"email_password_reset_title", "email_greeting", "email_password_reset_message1", "email_reset_button",
        "email_or_copy", "email_warning_title", "email_ignore_reset", "email_footer"}) {
    EXPECT_NE(reset.find(std::string(">email.") + key + "<"), std::string::npos) << key;
  }
  EXPECT_NE(reset.find("<strong>email.email_warning_title</strong> email.email_password_reset_warning</div>"),
            std::string::npos);
  const std::string notice = newUserAdminNotificationTemplate("a@b.test", "A", "https://a.test");
  EXPECT_NE(notice.find("<title>email.email_admin_notification_title</title>"), std::string::npos);
  // Matching both the start and the end shows that a lack of texts does not cut the document
  // short.
  for (const auto* doc : {&verification, &reset, &notice}) {
    EXPECT_TRUE(doc->starts_with("<!doctype html><html><head>")) << *doc;
    EXPECT_TRUE(doc->ends_with("</p></div></div></div></body></html>")) << *doc;
  }
}

}  // namespace
