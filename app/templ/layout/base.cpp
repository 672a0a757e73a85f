/*
 * Wraps a message's content in a complete HTML document. Base returns a closure that owns the
 * title and the content, and rendering it writes the doctype, then the head with the embedded
 * style sheet, then the body. The class names in the style sheet must match those the message
 * markup uses, such as email-wrapper and link-container.
 */
#include "templ/layout/base.h"

#include <utility>

namespace templ::layout {

namespace {

// Mail clients drop linked style sheets, so the rules travel inside the document.
constexpr html::ConstMarkup kStyleSheet{
    "body{font-family:-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif;"
    "line-height:1.6;color:#333333;margin:0;padding:0;background-color:#f4f4f4;}"
    ".container{max-width:600px;margin:0 auto;padding:20px;}"
    ".email-wrapper{background-color:#ffffff;border-radius:8px;border:2px solid #dddddd;overflow:hidden;}"
    ".email-header{background-color:#4A90E2;color:#ffffff;padding:30px;text-align:center;}"
    ".email-header h1{margin:0;font-size:24px;font-weight:600;}"
    ".email-body{padding:30px;}"
    ".email-body p{margin:0 0 16px 0;}"
    ".button{display:inline-block;background-color:#4A90E2;color:#ffffff;padding:14px 28px;"
    "text-decoration:none;border-radius:6px;font-weight:500;margin:20px 0;}"
    ".email-footer{background-color:#f8f8f8;padding:20px 30px;text-align:center;font-size:12px;color:#666666;}"
    ".link-container{word-break:break-all;font-size:12px;color:#666666;background-color:#f8f8f8;"
    "padding:10px;border-radius:4px;margin:10px 0;}"};

constexpr html::ConstMarkup kDoctype{"<!doctype html>"};

}  // namespace

html::Component head(std::string title) {
  return [title = std::move(title)](html::Writer& w) {
    w.Element("head", {}, [&] {
      w.Void("meta", {{"charset", "utf-8"}});
      w.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1.0"}});
      w.Element("title", {}, title);
      w.Element("style", {}, [&] { w.Constant(kStyleSheet); });
    });
  };
}

html::Component Base(std::string title, html::Component children) {
  return [title = std::move(title), children = std::move(children)](html::Writer& w) {
    w.Constant(kDoctype);
    w.Element("html", {}, [&] {
      // The closure is const, so head receives a copy of the title and the closure keeps its own.
      head(title)(w);
      // Repeats the margin, padding and background of the style sheet's body rule, so they still
      // apply where the style element is dropped.
      w.Element("body", {{"style", "margin:0;padding:0;background:#f4f4f4;"}}, [&] {
        // An empty component would throw when called; here it just leaves the body empty.
        if (children) children(w);
      });
    });
  };
}

}  // namespace templ::layout
