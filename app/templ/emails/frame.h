#pragma once

// The frame every message shares: container, wrapper, header with one heading, body, footer
// with one paragraph.

#include <html/html.h>

#include <functional>
#include <string_view>

namespace templ::emails {

void WriteFrame(html::Writer& w, std::string_view heading, const std::function<void()>& body, std::string_view footer);

// A centred call-to-action link.
void WriteButton(html::Writer& w, std::string_view href, std::string_view text);

}  // namespace templ::emails
