#pragma once

// The layout every e-mail shares: an HTML5 document whose head carries the style sheet and whose
// body holds the message's own content.

#include <html/html.h>

#include <string>

namespace templ::layout {

// The document head: character set, viewport, the title (escaped) and the style sheet.
html::Component head(std::string title);

// The whole document around `children`.
html::Component Base(std::string title, html::Component children);

}  // namespace templ::layout
