// The rendered e-mail documents judged by an independent HTML validator (html-validate from
// tests/package.json): with real texts, with texts full of markup characters and with an empty
// translation store. tests/tools/email-htmlvalidate.json switches off only what the layout fixes on
// purpose: the lower-case doctype, an html element without attributes (no lang), inline styles
// (mail clients drop style sheets they do not inline) and titles as long as their translations.

#include "model/i18n.h"
#include "service/emailService/templates.h"
#include "support/command.h"
#include "support/judges.h"
#include "support/paths.h"
#include "support/test_pki.h"
#include "support/translation_rows.h"
#include "utils/i18n/translations_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using service::emailService::AccountNoticeEmailTemplate;
using service::emailService::newUserAdminNotificationTemplate;
using service::emailService::passwordResetEmailTemplate;
using service::emailService::verificationEmailTemplate;

// The e-mail texts live in component email of scope Backend.
model::Translation Text(std::uint64_t lang, const std::string& key, const std::string& data) {
  return testsupport::BackendText(lang, "email", key, data);
}

// Every text of language 1 becomes markup, so a template that inserted one unescaped would give
// the validator a broken document. Render passes the same language 1 to the templates that take a
// language.
void LoadHostileTexts() {
  std::vector<model::Translation> rows;
  for (const char* key : {"email_verification_title",
                          "email_verification_message1",
                          "email_verification_note",
                          "email_verify_button",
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
                          "email_admin_notification_title",
                          "email_password_changed_title",
                          "email_password_changed_message1",
                          "email_password_changed_note",
                          "email_change_title",
                          "email_change_message1",
                          "email_change_button",
                          "email_change_note",
                          "email_change_notice_title",
                          "email_change_notice_message1",
                          "email_change_notice_note"}) {
    // The stray end tag, the script, both kinds of quotes, the bare ampersand and the div left
    // open each break a document in their own way. The key inside tells the texts apart:
    // email_ignore gives alert("email_ignore").
    rows.push_back(Text(1, key, std::string("</p><script>alert(\"") + key + "\")</script><div a='1' & b>"));
  }
  // The admin notification is rendered without a language argument, so its title is hostile in
  // language 2 as well. Unescaped, the </title> would end the title element early and leave the
  // rest as markup.
  rows.push_back(Text(2, "email_admin_notification_title", "Rejestracja </title><style>x{}</style> użytkownika"));
  utils::i18n::TransStore().LoadTranslations(rows);
}

// The name carries the tag of its pass, so the two renderings of one template stay distinct files.
struct Document {
  std::string name;
  std::string html;
};

// Reads the texts from the shared store, so the caller must load the store first; the tag only
// names the result.
std::vector<Document> Render(const std::string& tag) {
  // The arguments are hostile too, so even the pass with an empty store tests escaping: a link
  // with quotes and an ampersand, one that tries to close a single-quoted attribute, and a name in
  // tags. The two notices given {} have no link.
  return {
      {tag + "-verification.html", verificationEmailTemplate("https://app.test/pl/verify-email?token=a&b=\"c\"", 1)},
      {tag + "-verification-file-link.html", verificationEmailTemplate("file:///etc/passwd'><x>", 1)},
      {tag + "-reset.html", passwordResetEmailTemplate("/en/reset-password?token=<T>", 1)},
      {tag + "-notice.html",
       newUserAdminNotificationTemplate("a&b@example.test", "<b>Jan</b> & 'Co'", "https://app.test")},
      {tag + "-password-changed.html", AccountNoticeEmailTemplate("password_changed", {}, 1)},
      {tag + "-email-change.html",
       AccountNoticeEmailTemplate("change", "https://app.test/pl/confirm-email?token=a&b", 1)},
      {tag + "-email-change-notice.html", AccountNoticeEmailTemplate("change_notice", {}, 1)},
  };
}

TEST(EmailHtmlValidation, EveryDocumentPassesHtmlValidate) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kHtmlValidate);

  // The HTML is finished strings, so changing the store between the passes leaves earlier
  // documents as they were. Emptying it at the end keeps the hostile texts from later tests in
  // this process.
  std::vector<Document> docs;
  utils::i18n::TransStore().LoadTranslations({});
  for (auto& d : Render("empty-store")) docs.push_back(std::move(d));
  LoadHostileTexts();
  for (auto& d : Render("hostile-texts")) docs.push_back(std::move(d));
  utils::i18n::TransStore().LoadTranslations({});

  // Owns the temporary files until the test ends, since the validator opens them by path.
  std::vector<std::unique_ptr<testsupport::TempFile>> files;
  const std::string source = testsupport::SourceDir();
  std::vector<std::string> argv = {"node", source + "/tests/node_modules/html-validate/bin/html-validate.mjs",
                                   "--config", source + "/tests/tools/email-htmlvalidate.json"};
  for (const auto& d : docs) {
    files.push_back(std::make_unique<testsupport::TempFile>(d.name, d.html));
    argv.push_back(files.back()->Path());
  }
  const auto result = testsupport::RunCommand(argv, source);
  // One run judges all 14 documents, seven from each pass, so an error in any of them fails the
  // test.
  EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
