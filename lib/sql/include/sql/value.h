#pragma once

// One value travelling to or from the database: a bound parameter or a result cell.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.h"

namespace sql {

// A DATETIME value. On the wire it is the process's local wall-clock time, so what is written
// reads back as the same instant (see Pool for the connection's time zone).
using DateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// SQL NULL as a parameter: `{sql::Null{}}`.
struct Null {};

// Bytes bound as binary data (no character-set conversion by the server).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

class Value {
 public:
  enum class Kind { kNull, kInt, kUint, kDouble, kText, kBlob, kTime };

  Value() = default;
  // NOLINTBEGIN(google-explicit-constructor): parameters are written as `{1, "x", nullptr}`
  Value(Null) {}
  Value(std::nullptr_t) {}
  // bool binds as 0 or 1; signed integers as Int, unsigned ones as Uint.
  template <std::integral T>
  Value(T v) {
    if constexpr (std::same_as<T, bool>) {
      v_ = static_cast<std::int64_t>(v ? 1 : 0);
    } else if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) {  // a null pointer is NULL
    if (v != nullptr) v_ = std::string(v);
  }
  Value(Blob v) : v_(std::move(v)) {}
  // Any system-clock time point; sub-millisecond digits are dropped (rounded toward the past).
  template <class Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> t)
      : v_(std::chrono::floor<std::chrono::milliseconds>(t)) {}
  // An empty optional is NULL.
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
  // NOLINTEND(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Typed reads: an empty optional for NULL, an error when the value cannot be represented as the
  // asked type (a negative number as unsigned, a text that is not a number, ...). Numbers convert
  // among each other only without loss; DECIMAL results arrive as text and convert to numbers.
  errors::Result<std::optional<std::int64_t>> Int64() const;
  errors::Result<std::optional<std::uint64_t>> Uint64() const;
  errors::Result<std::optional<double>> Double() const;
  errors::Result<std::optional<bool>> Bool() const;
  // Text and binary values as their bytes; numbers in their decimal form.
  errors::Result<std::optional<std::string>> String() const;
  errors::Result<std::optional<DateTime>> Time() const;

  // Direct access for the binding layer; nullptr when the value is of another kind.
  const std::int64_t* IfInt() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* IfUint() const { return std::get_if<std::uint64_t>(&v_); }
  const double* IfDouble() const { return std::get_if<double>(&v_); }
  const std::string* IfText() const { return std::get_if<std::string>(&v_); }
  const sql::Blob* IfBlob() const { return std::get_if<sql::Blob>(&v_); }
  const DateTime* IfTime() const { return std::get_if<DateTime>(&v_); }

  // A short description of the kind, for error texts ("NULL", "int64", "text", ...).
  std::string_view KindName() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, sql::Blob, DateTime> v_;
};

}  // namespace sql
