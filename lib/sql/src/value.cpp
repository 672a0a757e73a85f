/*
 * Converts a Value to the C++ type a caller asks for, and only when the stored kind can represent
 * it. In each conversion NULL succeeds as an empty optional, while a kind or value that does not
 * fit leaves the switch and ends in CannotConvert, which names the kinds but not the value. Text
 * is parsed as a whole by ParseWhole, for integers after DropZeroFraction.
 */
#include "sql/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace sql {
namespace {

errors::Error CannotConvert(std::string_view from, std::string_view to) {
  return errors::Error::New(fmt::format("cannot convert {} to {}", from, to));
}

// Whole-text parses only: "12abc" and " 12" are not numbers.
template <class T>
std::optional<T> ParseWhole(std::string_view text) {
  T out{};
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no leading plus sign; a number out of range for T is
  // reported through ec, so it is refused rather than wrapped.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return out;
}

// DECIMAL results such as "42.000" are integers too.
std::string_view DropZeroFraction(std::string_view text) {
  // "42.000" becomes "42", while "42.5" is returned unchanged and then fails the integer parse at
  // the dot.
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return text;
  for (auto c : text.substr(dot + 1)) {
    if (c != '0') return text;
  }
  return text.substr(0, dot);
}

// 2^63 and 2^64 as doubles, exactly.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

}  // namespace

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull: return "NULL";
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint64";
    case Kind::kDouble: return "double";
    case Kind::kText: return "text";
    case Kind::kBlob: return "blob";
    case Kind::kTime: return "date-time";
  }
  return "unknown";
}

errors::Result<std::optional<std::int64_t>> Value::Int64() const {
  switch (kind()) {
    case Kind::kNull: return std::nullopt;
    case Kind::kInt: return *IfInt();
    case Kind::kUint:
      if (*IfUint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(*IfUint());
    case Kind::kDouble: {
      double d = *IfDouble();
      // NaN fails the first test because it differs from itself, and infinities fail the range.
      // The upper bound is exclusive: the int64 maximum, 2^63 - 1, has no exact double, whereas
      // -2^63 does and is allowed.
      if (std::trunc(d) != d || d < -kTwo63 || d >= kTwo63) break;
      return static_cast<std::int64_t>(d);
    }
    case Kind::kText:
      if (auto v = ParseWhole<std::int64_t>(DropZeroFraction(*IfText()))) return *v;
      break;
    default: break;
  }
  return errors::Fail(CannotConvert(KindName(), "int64"));
}

errors::Result<std::optional<std::uint64_t>> Value::Uint64() const {
  switch (kind()) {
    case Kind::kNull: return std::nullopt;
    case Kind::kUint: return *IfUint();
    case Kind::kInt:
      if (*IfInt() < 0) break;
      return static_cast<std::uint64_t>(*IfInt());
    case Kind::kDouble: {
      double d = *IfDouble();
      if (std::trunc(d) != d || d < 0 || d >= kTwo64) break;
      return static_cast<std::uint64_t>(d);
    }
    case Kind::kText:
      if (auto v = ParseWhole<std::uint64_t>(DropZeroFraction(*IfText()))) return *v;
      break;
    default: break;
  }
  return errors::Fail(CannotConvert(KindName(), "uint64"));
}

errors::Result<std::optional<double>> Value::Double() const {
  switch (kind()) {
    case Kind::kNull: return std::nullopt;
    case Kind::kDouble: return *IfDouble();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::kInt: return static_cast<double>(*IfInt());
    case Kind::kUint: return static_cast<double>(*IfUint());
    case Kind::kText:
      if (auto v = ParseWhole<double>(*IfText())) return *v;
      break;
    default: break;
  }
  return errors::Fail(CannotConvert(KindName(), "double"));
}

errors::Result<std::optional<bool>> Value::Bool() const {
  switch (kind()) {
    case Kind::kNull: return std::nullopt;
    case Kind::kInt: return *IfInt() != 0;
    case Kind::kUint: return *IfUint() != 0;
    case Kind::kText:
      // Only integer text counts, with no fraction dropped: "0" is false, "2" is true, and "1.0"
      // or "true" fails.
      if (auto v = ParseWhole<std::int64_t>(*IfText())) return *v != 0;
      break;
    default: break;
  }
  return errors::Fail(CannotConvert(KindName(), "bool"));
}

errors::Result<std::optional<std::string>> Value::String() const {
  switch (kind()) {
    case Kind::kNull: return std::nullopt;
    case Kind::kText: return *IfText();
    case Kind::kBlob: return IfBlob()->bytes;
    case Kind::kInt: return fmt::format("{}", *IfInt());
    case Kind::kUint: return fmt::format("{}", *IfUint());
    case Kind::kDouble: return fmt::format("{}", *IfDouble());
    default: break;
  }
  return errors::Fail(CannotConvert(KindName(), "text"));
}

errors::Result<std::optional<DateTime>> Value::Time() const {
  if (IsNull()) return std::nullopt;
  // Text is not parsed as a date, so a zero date, which CellValue delivers as text, fails here but
  // can be read with String.
  if (const DateTime* t = IfTime()) return *t;
  return errors::Fail(CannotConvert(KindName(), "date-time"));
}

}  // namespace sql
