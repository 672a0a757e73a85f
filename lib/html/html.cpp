/*
 * Builds HTML by appending to one string held by the writer. Text and attribute values go through
 * AppendEscaped, while names and constant markup are appended as they stand, since their types
 * accept only compile-time constants. Open writes the start tag for both Element forms and for
 * Void; href and src values pass through SanitizeURL before escaping. Render runs a component on a
 * fresh writer and takes its buffer.
 */
#include "html/html.h"

#include <array>

namespace html {

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// `lower` must already be lower case, since only `a` is folded; folding covers A to Z alone,
// whatever the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool IsLinkAttribute(Name name) { return name.View() == "href" || name.View() == "src"; }

constexpr std::array<std::string_view, 6> kAllowedSchemes = {"http", "https", "mailto", "tel", "ftp", "ftps"};

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string SanitizeURL(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const auto scheme = url.substr(0, colon);
  // A slash before the colon means a path: "/a:b" passes, but "localhost:80" is read as scheme
  // "localhost" and blocked.
  if (scheme.find('/') != std::string_view::npos) return std::string(url);
  for (auto allowed : kAllowedSchemes) {
    if (EqualsIgnoringCase(scheme, allowed)) return std::string(url);
  }
  return std::string(kInvalidURL);
}

void Writer::Constant(ConstMarkup markup) { out_ += markup.View(); }

void Writer::Text(std::string_view text) { AppendEscaped(out_, text); }

void Writer::Element(Name tag, std::initializer_list<Attr> attrs, std::string_view text) {
  Open(tag, attrs);
  Text(text);
  Close(tag);
}

void Writer::Void(Name tag, std::initializer_list<Attr> attrs) { Open(tag, attrs); }

void Writer::Open(Name tag, std::initializer_list<Attr> attrs) {
  out_ += '<';
  out_ += tag.View();
  for (const Attr& attr : attrs) {
    out_ += ' ';
    out_ += attr.name.View();
    out_ += "=\"";
    if (IsLinkAttribute(attr.name)) {
      AppendEscaped(out_, SanitizeURL(attr.value));
    } else {
      AppendEscaped(out_, attr.value);
    }
    out_ += '"';
  }
  out_ += '>';
}

void Writer::Close(Name tag) {
  out_ += "</";
  out_ += tag.View();
  out_ += '>';
}

std::string Render(const Component& component) {
  Writer w;
  // Calling an empty std::function would throw, so an empty component renders as empty text.
  if (component) component(w);
  return w.Take();
}

}  // namespace html
