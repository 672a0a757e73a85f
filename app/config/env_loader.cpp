/*
 * Turns the text of an environment variable, or its default, into a typed field. LoadField splits
 * the binding text, chooses the value and passes it to setValue, which selects the parser by the
 * field's type. Parser errors are worded as Go's strconv words them and gain the variable's name
 * on the way out. No state is kept between calls.
 */
#include "config/env_loader.h"

#include "config/duration.h"

#include <fmt/format.h>

#include <integer/parse_integer.h>
#include <textquote/textquote.h>

#include <cstdlib>

namespace config {
namespace {

errors::Error NumError(std::string_view func, std::string_view input, std::string_view why) {
  return errors::Error::New(fmt::format("strconv.{}: parsing {}: {}", func, textquote::Quote(input), why));
}

// Decimal, optional sign, no separators, within the 64-bit range.
errors::Result<std::int64_t> ParseInt(std::string_view s) {
  if (const auto v = integer::ParseInteger(s, {.sign = true})) return *v;
  // Text of digits alone that the parser still refused is beyond the 64-bit range.
  const std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  // Tells the two failures apart: "99999999999999999999" is digits only, so it is out of range;
  // "12a" and a lone "-" are invalid syntax.
  const bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return errors::Fail(NumError("ParseInt", s, number ? "value out of range" : "invalid syntax"));
}

// Only these exact spellings count; "tRue", "yes" and an empty text are errors.
errors::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return errors::Fail(NumError("ParseBool", s, "invalid syntax"));
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-space character exists here, so the second search cannot fail. For " a b " the positions
  // are 1 and 3, giving length 3 and "a b".
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> items;
  for (;;) {
    const auto comma = s.find(',');
    // Without a further comma, substr takes the whole rest. "a, ,b," gives a and b: blank items
    // are dropped, and an empty text gives an empty list.
    const auto item = TrimSpace(s.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

EnvTag parseEnvTag(std::string_view tag) {
  const auto comma = tag.find(',');
  if (comma == std::string_view::npos) return {tag, std::nullopt};
  return {tag.substr(0, comma), tag.substr(comma + 1)};
}

errors::Result<void> setValue(FieldRef field, std::string_view val, std::string_view key) {
  // Writes the field only after a successful parse, which keeps the old value on failure.
  auto store = [&](auto* dst, auto parsed) -> errors::Result<void> {
    if (!parsed) return errors::Fail(errors::Wrapf(parsed.error(), fmt::format("env {}", key)));
    *dst = std::move(*parsed);
    return {};
  };
  return std::visit(
      [&](auto* dst) -> errors::Result<void> {
        using T = std::remove_pointer_t<decltype(dst)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *dst = std::string(val);
          return {};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return store(dst, ParseInt(val));
        } else if constexpr (std::is_same_v<T, bool>) {
          return store(dst, ParseBool(val));
        } else if constexpr (std::is_same_v<T, Duration>) {
          return store(dst, ParseDuration(val));
        } else {
          // Makes a new type in FieldRef fail to compile until it gets a branch here.
          static_assert(std::is_same_v<T, std::vector<std::string>>);
          *dst = SplitList(val);
          return {};
        }
      },
      field);
}

errors::Result<void> LoadField(std::string_view fieldName, std::string_view tag, FieldRef field) {
  const EnvTag parsed = parseEnvTag(tag);
  // Copied because getenv needs a terminated string, while the name is a view that may run on into
  // ",3000".
  const std::string key(parsed.name.empty() ? fieldName : parsed.name);
  std::string_view val;
  if (const char* present = std::getenv(key.c_str())) {
    val = present;
  } else if (parsed.defaultValue) {
    val = *parsed.defaultValue;
  } else {
    return {};
  }
  return setValue(field, val, key);
}

}  // namespace config
