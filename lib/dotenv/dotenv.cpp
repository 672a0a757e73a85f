#include "dotenv/dotenv.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace dotenv {
namespace {

// Blank within a line; the line feed ends statements and is handled apart.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The longest value a reference may grow to: a chain of variables that each repeat the one before
// would otherwise double at every line.
constexpr std::size_t kMaxExpandedValue = 1024 * 1024;

// Narrower than IsNameChar: a lower-case letter or a dot ends a reference, so `$HOSTname` is the
// value of HOST followed by "name".
bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A character for an error text; bytes that would not print are shown by code.
std::string Describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u == '"' || u == '\\') return fmt::format("\"\\{}\"", c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("\"{}\"", c);
  return fmt::format("byte 0x{:02x}", u);
}

// Go's wording for errno values: the C library's text with a lower-case first letter.
std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text, which need not be in `buf`, so only the returned
  // pointer is read.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  errors::Result<std::vector<Entry>> Run() {
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (pos_ == text_.size()) break;
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
      } else if (c == '#') {
        SkipRestOfLine();
      } else if (auto ok = Statement(); !ok) {
        return errors::Fail(ok.error());
      }
    }
    return std::move(entries_);
  }

 private:
  errors::Error Failure(int line, std::string_view what) const {
    return errors::Error::New(fmt::format("line {}: {}", line, what));
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  // Leaves pos_ on the line feed (or the end), so the main loop counts the line.
  void SkipRestOfLine() {
    auto end = text_.find('\n', pos_);
    pos_ = end == std::string::npos ? text_.size() : end;
  }

  errors::Result<void> Statement() {
    const int start = line_;
    if (text_.compare(pos_, 6, "export") == 0 && pos_ + 6 < text_.size() &&
        (text_[pos_ + 6] == ' ' || text_[pos_ + 6] == '\t')) {
      pos_ += 6;
      SkipBlanks();
    }
    const size_t nameStart = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    std::string name = text_.substr(nameStart, pos_ - nameStart);
    const size_t nameEnd = pos_;
    SkipBlanks();

    const bool atSeparator = pos_ < text_.size() && (text_[pos_] == '=' || text_[pos_] == ':');
    if (name.empty() && (atSeparator || pos_ == text_.size() || text_[pos_] == '\n')) {
      return errors::Fail(Failure(start, "missing variable name"));
    }
    if (!atSeparator) {
      if (pos_ == text_.size() || text_[pos_] == '\n') {
        return errors::Fail(Failure(start, "missing \"=\" or \":\" after the variable name"));
      }
      return errors::Fail(
          Failure(start, fmt::format("invalid character {} in variable name", Describe(text_[nameEnd]))));
    }
    ++pos_;
    SkipBlanks();

    errors::Result<std::string> value = std::string();
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      value = SingleQuoted(start);
    } else if (pos_ < text_.size() && text_[pos_] == '"') {
      value = DoubleQuoted(start);
    } else {
      value = Unquoted();
    }
    if (!value) return errors::Fail(value.error());
    if (expandedTooLong_) {
      return errors::Fail(Failure(
          start, fmt::format("value longer than {} bytes once its references are replaced", kMaxExpandedValue)));
    }
    // The environment cannot hold a NUL byte; refuse rather than cut the value short.
    if (value->find('\0') != std::string::npos) {
      return errors::Fail(Failure(start, "value contains a NUL byte"));
    }
    defined_[name] = *value;
    entries_.push_back(Entry{std::move(name), std::move(*value)});
    return {};
  }

  // Takes the text literally, across lines too: no escapes, no references, and the next single
  // quote closes it even after a backslash.
  errors::Result<std::string> SingleQuoted(int start) {
    const auto close = text_.find('\'', pos_ + 1);
    if (close == std::string::npos) return errors::Fail(Failure(start, "unclosed single quote"));
    std::string value = text_.substr(pos_ + 1, close - pos_ - 1);
    for (char c : value) line_ += c == '\n' ? 1 : 0;
    pos_ = close + 1;
    SkipRestOfLine();  // text after the closing quote is a comment or ignored
    return value;
  }

  // Scans with its own index and moves pos_ only once the closing quote is found.
  errors::Result<std::string> DoubleQuoted(int start) {
    std::string out;
    size_t i = pos_ + 1;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        pos_ = i + 1;
        SkipRestOfLine();
        return out;
      }
      if (c == '\\') {
        if (i + 1 == text_.size()) break;
        const char e = text_[i + 1];
        // Other escaped characters stand for themselves: `\t` gives "t", `\"` does not close the
        // value, and `\$` gives a "$" that starts no reference.
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        if (e == '\n') ++line_;
        i += 2;
      } else if (c == '$') {
        i = Expand(text_, i, out);
      } else {
        if (c == '\n') ++line_;
        out += c;
        ++i;
      }
    }
    return errors::Fail(Failure(start, "unclosed double quote"));
  }

  errors::Result<std::string> Unquoted() {
    auto end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    // A "#" starts a comment only after white space, so "a#b" keeps its "#".
    size_t stop = end;
    for (size_t i = pos_; i < end; ++i) {
      // The separator precedes the value, so i - 1 is in range even at the first character. In
      // `A=#x` it is "=" and the "#" stays; in `A= #x` it is a blank and the value is empty.
      if (text_[i] == '#' && IsBlank(text_[i - 1])) {
        stop = i;
        break;
      }
    }
    while (stop > pos_ && IsBlank(text_[stop - 1])) --stop;
    // Comment and trailing blanks are cut before expansion, so a "#" or a blank that comes from a
    // referenced value is kept.
    const std::string raw = text_.substr(pos_, stop - pos_);
    pos_ = end;
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] == '$') {
        i = Expand(raw, i, out);
      } else {
        out += raw[i++];
      }
    }
    return out;
  }

  // At s[i] == '$': appends the referenced value (or the "$" itself when no reference follows) and
  // returns the index after what was consumed.
  size_t Expand(const std::string& s, size_t i, std::string& out) const {
    size_t j = i + 1;
    const bool braced = j < s.size() && s[j] == '{';
    if (braced) ++j;
    const size_t nameStart = j;
    while (j < s.size() && IsRefChar(s[j])) ++j;
    if (j == nameStart || (braced && (j == s.size() || s[j] != '}'))) {
      out += '$';
      return i + 1;
    }
    if (auto it = defined_.find(s.substr(nameStart, j - nameStart)); it != defined_.end()) {
      if (out.size() + it->second.size() > kMaxExpandedValue) {
        expandedTooLong_ = true;
      } else {
        out += it->second;
      }
    }
    return braced ? j + 1 : j;
  }

  std::string text_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::string> defined_;
  mutable bool expandedTooLong_ = false;  // set by Expand, read once the value is complete
};

// Works on quoted values too, so one that spans lines holds plain line feeds. A "\r" without a
// line feed after it stays.
std::string WithoutCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

errors::Result<std::vector<Entry>> Parse(std::string_view text) { return Parser(WithoutCarriageReturns(text)).Run(); }

errors::Result<std::vector<Entry>> Read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::New(fmt::format("open {}: {}", path, ErrnoText(errno))));
  std::string text;
  char buf[8192];
  for (;;) {
    // One read may return less than the whole file, so the loop runs until 0 marks the end; a call
    // interrupted by a signal is tried again.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return errors::Fail(errors::Error::New(fmt::format("read {}: {}", path, ErrnoText(err))));
    }
  }
  ::close(fd);
  auto entries = Parse(text);
  if (!entries) return errors::Fail(errors::Wrapf(entries.error(), "parse " + path));
  return entries;
}

errors::Result<void> Load(const std::string& path) {
  auto entries = Read(path);
  if (!entries) return errors::Fail(entries.error());
  // Presence is judged before anything is set, so a name defined twice takes its last value.
  std::vector<bool> apply;
  apply.reserve(entries->size());
  // A variable that already exists wins over the file, even when it is empty.
  for (const auto& e : *entries) apply.push_back(std::getenv(e.name.c_str()) == nullptr);
  for (size_t i = 0; i < entries->size(); ++i) {
    if (!apply[i]) continue;
    const auto& e = (*entries)[i];
    // Overwriting lets the later of two entries win: with `A=1` and then `A=2`, A ends as 2. If a
    // call fails, the entries before it stay set.
    if (::setenv(e.name.c_str(), e.value.c_str(), 1) != 0) {
      return errors::Fail(errors::Error::New(fmt::format("setenv {}: {}", e.name, ErrnoText(errno))));
    }
  }
  return {};
}

}  // namespace dotenv
