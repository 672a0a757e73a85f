#pragma once

// Result rows of a query, held in memory. Cells are read by column index or by column name
// (the name as the statement gives it: the column's name or its alias).

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/error.h"
#include "sql/value.h"

namespace sql {

// A column reference: an index counted from 0, or a name (exact match first, then ASCII
// case-insensitive, as the server compares column names).
class Col {
 public:
  template <std::integral I>
  Col(I index) : byIndex_(true) {  // NOLINT(google-explicit-constructor): row.Get<T>(0) or row.Get<T>("id")
    if constexpr (std::is_signed_v<I>) {
      index_ = index < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(index);
    } else {
      index_ = static_cast<std::size_t>(index);
    }
  }
  Col(std::string_view name) : name_(name) {}    // NOLINT(google-explicit-constructor): as above
  Col(const char* name) : name_(name) {}         // NOLINT(google-explicit-constructor): as above
  Col(const std::string& name) : name_(name) {}  // NOLINT(google-explicit-constructor): as above

  bool ByIndex() const { return byIndex_; }
  std::size_t Index() const { return index_; }
  std::string_view Name() const { return name_; }

 private:
  std::size_t index_ = 0;
  std::string_view name_;
  bool byIndex_ = false;
};

namespace detail {
struct Columns {
  std::vector<std::string> names;
  std::optional<std::size_t> Find(std::string_view name) const;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

errors::Error ScanError(std::string_view column, const errors::Error& cause);
errors::Error NullScanError(std::string_view column);
errors::Error RangeScanError(std::string_view column, std::string_view target);
}  // namespace detail

class Row {
 public:
  Row() : cols_(std::make_shared<detail::Columns>()) {}
  Row(std::shared_ptr<const detail::Columns> cols, std::vector<Value> values)
      : cols_(std::move(cols)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& Columns() const { return cols_->names; }
  const std::vector<Value>& Values() const { return values_; }

  // The cell, or nullptr when the row has no such column.
  const Value* Find(Col col) const;

  // Typed reads: an error for an unknown column or a value that does not fit the type, an empty
  // optional for NULL.
  errors::Result<std::optional<std::int64_t>> GetInt64(Col col) const;
  errors::Result<std::optional<std::uint64_t>> GetUint64(Col col) const;
  errors::Result<std::optional<double>> GetDouble(Col col) const;
  errors::Result<std::optional<bool>> GetBool(Col col) const;
  errors::Result<std::optional<std::string>> GetString(Col col) const;
  errors::Result<std::optional<DateTime>> GetTime(Col col) const;

  // One typed read where T is the target type: an integer type, bool, float or double,
  // std::string, DateTime or a system_clock time point, or std::optional of one of them.
  // NULL into a non-optional target is an error.
  template <class T>
  errors::Result<T> Get(Col col) const {
    T out{};
    const Value* v = Find(col);
    if (v == nullptr) return errors::Fail(UnknownColumn(col));
    if (auto r = Assign(ColumnName(col), *v, out); !r) return errors::Fail(r.error());
    return out;
  }

  // Reads every column, in order, into the targets (as for Get); the number of targets must
  // equal the number of columns.
  template <class... T>
  errors::Result<void> Scan(T&... out) const {
    if (sizeof...(T) != values_.size()) return errors::Fail(ScanCountError(sizeof...(T)));
    std::size_t i = 0;
    errors::Result<void> result;
    (void)((result = Assign(cols_->names[i], values_[i], out), ++i, result.has_value()) && ...);
    return result;
  }

 private:
  std::string_view ColumnName(Col col) const;
  errors::Error UnknownColumn(Col col) const;
  template <class T>
  errors::Result<std::optional<T>> ReadAs(Col col, errors::Result<std::optional<T>> (Value::*get)() const) const;
  errors::Error ScanCountError(std::size_t targets) const;

  template <class T>
  static errors::Result<void> Assign(std::string_view column, const Value& v, T& out) {
    if constexpr (detail::IsOptional<T>::value) {
      if (v.IsNull()) {
        out.reset();
        return {};
      }
      typename T::value_type inner{};
      if (auto r = Assign(column, v, inner); !r) return r;
      out = std::move(inner);
      return {};
    } else {
      if (v.IsNull()) return errors::Fail(detail::NullScanError(column));
      if constexpr (std::same_as<T, bool>) {
        return Store(column, v.Bool(), out);
      } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
        auto r = v.Int64();
        if (!r) return errors::Fail(detail::ScanError(column, r.error()));
        if (**r < std::numeric_limits<T>::min() || **r > std::numeric_limits<T>::max()) {
          return errors::Fail(detail::RangeScanError(column, "a smaller integer type"));
        }
        out = static_cast<T>(**r);
        return {};
      } else if constexpr (std::integral<T>) {
        auto r = v.Uint64();
        if (!r) return errors::Fail(detail::ScanError(column, r.error()));
        if (**r > std::numeric_limits<T>::max()) {
          return errors::Fail(detail::RangeScanError(column, "a smaller integer type"));
        }
        out = static_cast<T>(**r);
        return {};
      } else if constexpr (std::floating_point<T>) {
        auto r = v.Double();
        if (!r) return errors::Fail(detail::ScanError(column, r.error()));
        out = static_cast<T>(**r);
        return {};
      } else if constexpr (std::same_as<T, std::string>) {
        return Store(column, v.String(), out);
      } else if constexpr (std::same_as<T, DateTime>) {
        return Store(column, v.Time(), out);
      } else if constexpr (std::same_as<T, std::chrono::system_clock::time_point>) {
        auto r = v.Time();
        if (!r) return errors::Fail(detail::ScanError(column, r.error()));
        out = std::chrono::time_point_cast<std::chrono::system_clock::duration>(**r);
        return {};
      } else {
        static_assert(sizeof(T) == 0, "unsupported target type for sql::Row");
      }
    }
  }

  template <class T, class U>
  static errors::Result<void> Store(std::string_view column, errors::Result<std::optional<U>> r, T& out) {
    if (!r) return errors::Fail(detail::ScanError(column, r.error()));
    out = std::move(**r);
    return {};
  }

  std::shared_ptr<const detail::Columns> cols_;
  std::vector<Value> values_;
};

class Rows {
 public:
  Rows() : cols_(std::make_shared<detail::Columns>()) {}
  explicit Rows(std::vector<std::string> columns)
      : cols_(std::make_shared<detail::Columns>(detail::Columns{std::move(columns)})) {}

  // Adds a row; it must have one value per column.
  void Append(std::vector<Value> values);

  const std::vector<std::string>& Columns() const { return cols_->names; }
  std::optional<std::size_t> ColumnIndex(std::string_view name) const { return cols_->Find(name); }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  std::shared_ptr<const detail::Columns> cols_;
  std::vector<Row> rows_;
};

}  // namespace sql
