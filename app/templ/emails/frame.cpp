/*
 * Writes the markup shared by the messages straight to the given writer, with the caller's
 * callback filling the middle.
 */
#include "templ/emails/frame.h"

namespace templ::emails {

void WriteFrame(html::Writer& w, std::string_view heading, const std::function<void()>& body, std::string_view footer) {
  w.Element("div", {{"class", "container"}}, [&] {
    w.Element("div", {{"class", "email-wrapper"}}, [&] {
      w.Element("div", {{"class", "email-header"}}, [&] { w.Element("h1", {}, heading); });
      // The callback has to write to this same writer, since its output lands here only by being
      // called at this point.
      w.Element("div", {{"class", "email-body"}}, [&] { body(); });
      w.Element("div", {{"class", "email-footer"}}, [&] { w.Element("p", {}, footer); });
    });
  });
}

void WriteButton(html::Writer& w, std::string_view href, std::string_view text) {
  w.Element("div", {{"style", "text-align: center;"}}, [&] {
    w.Element("a", {{"href", href}, {"class", "button"}}, text);
  });
}

}  // namespace templ::emails
