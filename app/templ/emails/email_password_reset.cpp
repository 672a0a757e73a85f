/*
 * Builds the password-reset mail as a component that writes nothing until it is rendered. The
 * document title is translated at once, the other texts only during rendering, when the shared
 * frame is written around them.
 */
#include "templ/emails/email_password_reset.h"

#include "templ/emails/frame.h"
#include "templ/layout/base.h"
#include "utils/i18n/i18n.h"

#include <utility>

namespace templ::emails {

using utils::i18n::TForLang;

html::Component EmailPasswordResetWrapper(view::EmailLayout<view::EmailPasswordResetData> data) {
  // Taken out before data moves into the closure, because the title lookup at the end still needs
  // it.
  const auto lang = data.LangID;
  auto content = [data = std::move(data), lang](html::Writer& w) {
    // Refers into the closure's own data, so it stays valid for the whole rendering.
    const auto& url = data.Data.ResetURL;
    WriteFrame(
        w, TForLang(lang, "email.email_greeting"),
        [&] {
          w.Element("p", {}, TForLang(lang, "email.email_password_reset_message1"));
          WriteButton(w, url, TForLang(lang, "email.email_reset_button"));
          w.Element("p", {}, TForLang(lang, "email.email_or_copy"));
          w.Element("div", {{"class", "link-container"}}, url);
          w.Element("div", {{"class", "warning"}}, [&] {
            w.Element("strong", {}, TForLang(lang, "email.email_warning_title"));
            w.Text(" ");
            w.Text(TForLang(lang, "email.email_password_reset_warning"));
          });
          w.Element("p", {}, TForLang(lang, "email.email_ignore_reset"));
        },
        TForLang(lang, "email.email_footer"));
  };
  return layout::Base(TForLang(lang, "email.email_password_reset_title"), std::move(content));
}

}  // namespace templ::emails
