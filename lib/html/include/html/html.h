#pragma once

// A small HTML writer that escapes by construction: text and attribute values are always
// escaped, link attributes are also sanitised, and tag and attribute names as well as raw markup
// can only be compile-time constants. There is no way to insert run-time text unescaped.

#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace html {

// A tag or attribute name: a compile-time constant of lower-case letters, digits and '-'.
class Name {
 public:
  template <std::size_t N>
  consteval Name(const char (&text)[N])  // NOLINT(google-explicit-constructor): Element("p", ...)
      : text_(text, N - 1) {
    if (N < 2) throw "empty name";
    for (char c : text_) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) throw "bad character in name";
    }
  }
  constexpr std::string_view View() const { return text_; }

 private:
  std::string_view text_;
};

// Markup written as it stands: only a compile-time constant (the document skeleton, a style
// sheet), never run-time text.
class ConstMarkup {
 public:
  template <std::size_t N>
  consteval explicit ConstMarkup(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view View() const { return text_; }

 private:
  std::string_view text_;
};

// One attribute; the value is escaped when written (and sanitised for href and src).
struct Attr {
  Name name;
  std::string_view value;
};

// The target written in place of a link whose scheme is not allowed.
inline constexpr std::string_view kInvalidURL = "about:invalid#blocked-link";

// & < > " ' as &amp; &lt; &gt; &#34; &#39;; everything else unchanged.
std::string Escape(std::string_view text);

// A link with a scheme (text before the first colon, with no slash before that colon) passes
// only when the scheme is http, https, mailto, tel, ftp or ftps in any letter case; any other
// scheme gives kInvalidURL. A link without a scheme passes unchanged. Not escaped.
std::string SanitizeURL(std::string_view url);

class Writer {
 public:
  // Raw constant markup (a doctype, a style sheet).
  void Constant(ConstMarkup markup);
  // Escaped text.
  void Text(std::string_view text);
  // <tag attrs>children()</tag>; `children` writes into this writer.
  template <class Children>
    requires std::invocable<Children&>
  void Element(Name tag, std::initializer_list<Attr> attrs, Children&& children) {
    Open(tag, attrs);
    children();
    Close(tag);
  }
  // <tag attrs>escaped text</tag>
  void Element(Name tag, std::initializer_list<Attr> attrs, std::string_view text);
  // <tag attrs> with no content and no end tag (meta, br, ...).
  void Void(Name tag, std::initializer_list<Attr> attrs);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Open(Name tag, std::initializer_list<Attr> attrs);
  void Close(Name tag);

  std::string out_;
};

// A piece of a document that renders itself into a writer.
using Component = std::function<void(Writer&)>;

// Renders `component` into a new, empty buffer and returns the text.
std::string Render(const Component& component);

}  // namespace html
