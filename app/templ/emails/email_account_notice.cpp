/*
 * Builds an account mail from text keys that share a prefix made from the notice kind. The layout
 * receives a content component, which in turn hands the shared frame a callback for the body.
 * Greeting, copy hint and footer do not depend on the kind; a kind without texts shows its raw
 * keys, as the lookup falls back to them.
 */
#include "templ/emails/email_account_notice.h"

#include "templ/emails/frame.h"
#include "templ/layout/base.h"
#include "utils/i18n/i18n.h"

#include <string>
#include <utility>

namespace templ::emails {

using utils::i18n::TForLang;

html::Component EmailAccountNoticeWrapper(view::EmailLayout<view::EmailAccountNoticeData> data) {
  // Language and prefix are copied out before `data` moves into the lambda, because the title
  // lookup at the end still needs both.
  const auto lang = data.LangID;
  const std::string prefix = "email.email_" + data.Data.Kind;
  auto content = [data = std::move(data), lang, prefix](html::Writer& w) {
    const auto& url = data.Data.URL;
    WriteFrame(
        w, TForLang(lang, "email.email_greeting"),
        [&] {
          w.Element("p", {}, TForLang(lang, prefix + "_message1"));
          if (!url.empty()) {
            WriteButton(w, url, TForLang(lang, prefix + "_button"));
            w.Element("p", {}, TForLang(lang, "email.email_or_copy"));
            w.Element("div", {{"class", "link-container"}}, url);
          }
          w.Element("div", {{"class", "warning"}}, [&] {
            w.Element("strong", {}, TForLang(lang, "email.email_warning_title"));
            w.Text(" ");
            w.Text(TForLang(lang, prefix + "_note"));
          });
        },
        TForLang(lang, "email.email_footer"));
  };
  return layout::Base(TForLang(lang, prefix + "_title"), std::move(content));
}

}  // namespace templ::emails
