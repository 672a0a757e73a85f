/*
 * Builds the page that tells an administrator about a new user. The title is looked up in the
 * language of the layout data, while the body is fixed text filled in with the user's name,
 * address and a link to the admin panel. That body is a closure handed to the base layout; when
 * run, it writes the frame with the details box and the button inside.
 */
#include "templ/emails/email_admin_notification.h"

#include "templ/emails/frame.h"
#include "templ/layout/base.h"
#include "utils/i18n/i18n.h"

#include <string>
#include <utility>

namespace templ::emails {

html::Component EmailAdminNotificationWrapper(view::EmailLayout<view::EmailAdminNotificationData> data) {
  const auto title = utils::i18n::TForLang(data.LangID, "email.email_admin_notification_title");
  // The closure takes the data over, so it does not depend on this function's parameter still
  // existing when it runs.
  auto content = [data = std::move(data)](html::Writer& w) {
    const auto& d = data.Data;
    WriteFrame(
        w, "New User Registration",
        [&] {
          w.Element("p", {}, "Hello Administrator,");
          w.Element("p", {}, "A new user has completed their registration and requires repository access.");
          w.Element("div", {{"class", "info-box"}}, [&] {
            w.Element("strong", {}, "User Details:");
            w.Element("p", {}, [&] {
              w.Element("strong", {}, "Name:");
              w.Text(" ");
              w.Text(d.UserName);
            });
            w.Element("p", {}, [&] {
              w.Element("strong", {}, "Email:");
              w.Text(" ");
              w.Text(d.UserEmail);
            });
          });
          w.Element("p", {}, "Please assign the appropriate repositories to this user in the admin panel.");
          // The path brings its own leading slash, so BaseURL is expected without one at its end.
          WriteButton(w, d.BaseURL + "/admin/users", "Go to Admin Panel");
        },
        "This is an automated notification.");
  };
  return layout::Base(title, std::move(content));
}

}  // namespace templ::emails
