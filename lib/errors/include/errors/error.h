#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace errors {

// An error value. Copies share one identity; a value made by New is distinct from every other,
// even one with the same text. Wrapping adds context to the text and keeps the wrapped chain, so
// Is(wrapped, cause) holds through any depth.
class Error {
 public:
  static Error New(std::string text);
  // `text` is the whole message of the new error, usually context followed by cause.Text().
  static Error Wrap(const Error& cause, std::string text);
  // The web layer's own error kind: carries an HTTP status that only this exact value reports.
  static Error Http(int status, std::string text);

  const std::string& Text() const;
  // The HTTP status when this value itself (not something it wraps) is an Http error, else 0.
  int HttpStatus() const;
  // The directly wrapped error, if any.
  const Error* Cause() const;

  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

// "context: cause" with the cause's identity kept.
Error Wrapf(const Error& cause, std::string_view context);

template <class T>
using Result = std::expected<T, Error>;

// A failed result, for `return errors::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace errors
