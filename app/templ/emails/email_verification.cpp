/*
 * Builds the address-verification mail as a deferred component: the closure owns the data, and
 * rendering it writes the translated texts and the link into the shared frame inside the base
 * layout.
 */
#include "templ/emails/email_verification.h"

#include "templ/emails/frame.h"
#include "templ/layout/base.h"
#include "utils/i18n/i18n.h"

#include <utility>

namespace templ::emails {

using utils::i18n::TForLang;

html::Component EmailVerificationWrapper(view::EmailLayout<view::EmailVerificationData> data) {
  const auto lang = data.LangID;
  auto content = [data = std::move(data), lang](html::Writer& w) {
    const auto& url = data.Data.VerificationURL;
    // The heading repeats the document title, so the greeting becomes the first paragraph of the
    // body. The heading and footer are temporary strings that live until WriteFrame returns, which
    // covers the call of the body.
    WriteFrame(
        w, TForLang(lang, "email.email_verification_title"),
        [&] {
          w.Element("p", {}, TForLang(lang, "email.email_greeting"));
          w.Element("p", {}, TForLang(lang, "email.email_verification_message1"));
          WriteButton(w, url, TForLang(lang, "email.email_verify_button"));
          w.Element("p", {}, TForLang(lang, "email.email_or_copy"));
          w.Element("div", {{"class", "link-container"}}, url);
          w.Element("p", {}, [&] { w.Element("strong", {}, TForLang(lang, "email.email_verification_note")); });
          w.Element("p", {}, TForLang(lang, "email.email_ignore"));
        },
        TForLang(lang, "email.email_footer"));
  };
  return layout::Base(TForLang(lang, "email.email_verification_title"), std::move(content));
}

}  // namespace templ::emails
