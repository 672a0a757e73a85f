#pragma once

// Replies of an SMTP server: a three-digit code and one or more text lines.

#include <errors/error.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace smtp {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code and separator of each line

  // "250 first line; second line", control characters replaced, for error texts.
  std::string Describe() const;
};

// Collects the lines of one reply. Feed it lines without their line end.
class ReplyParser {
 public:
  // true once the last line of the reply was fed; an error for a malformed line or a code that
  // changes between lines.
  errors::Result<bool> Feed(std::string_view line);
  Reply Take() { return std::move(reply_); }

 private:
  Reply reply_;
};

// The EHLO extensions: keyword (upper case) -> parameters.
std::vector<std::pair<std::string, std::string>> ParseExtensions(const Reply& ehlo);

}  // namespace smtp
