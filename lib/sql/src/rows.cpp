/*
 * Gives typed access to the cells of a result. The getters go through ReadAs, which finds the cell
 * by index or name, runs the matching conversion of Value and adds the column to the error if that
 * fails. The rows of one result use the same column names, so every row must be as wide as that
 * list; Append enforces it.
 */
#include "sql/rows.h"

#include <fmt/format.h>

#include <stdexcept>

namespace sql {
namespace detail {

namespace {
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, so the locale plays no part and bytes outside ASCII must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// An exact match anywhere wins over one that ignores case: with columns "ID" and "id", "id" gives
// 1, while "Id" gives 0. Among equal names the first is taken.
std::optional<std::size_t> Columns::Find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualsIgnoreCase(names[i], name)) return i;
  }
  return std::nullopt;
}

errors::Error ScanError(std::string_view column, const errors::Error& cause) {
  return errors::Wrapf(cause, fmt::format("sql: column {}", column));
}

errors::Error NullScanError(std::string_view column) {
  return errors::Error::New(fmt::format("sql: column {}: NULL into a target that cannot hold it", column));
}

errors::Error RangeScanError(std::string_view column, std::string_view target) {
  return errors::Error::New(fmt::format("sql: column {}: value out of range for {}", column, target));
}

}  // namespace detail

const Value* Row::Find(Col col) const {
  if (col.ByIndex()) return col.Index() < values_.size() ? &values_[col.Index()] : nullptr;
  auto i = cols_->Find(col.Name());
  // The index comes from the column names and is not checked against values_; this relies on both
  // having the same length.
  return i ? &values_[*i] : nullptr;
}

std::string_view Row::ColumnName(Col col) const {
  if (!col.ByIndex()) return col.Name();
  return col.Index() < cols_->names.size() ? std::string_view(cols_->names[col.Index()]) : std::string_view("?");
}

errors::Error Row::UnknownColumn(Col col) const {
  if (col.ByIndex()) {
    // The largest index value marks a negative one and gets its own text, so the message does not
    // show a huge number.
    if (col.Index() == std::numeric_limits<std::size_t>::max()) {
      return errors::Error::New("sql: negative column index");
    }
    return errors::Error::New(fmt::format("sql: no column at index {} (the row has {})", col.Index(), values_.size()));
  }
  return errors::Error::New(fmt::format("sql: no column named \"{}\"", col.Name()));
}

errors::Error Row::ScanCountError(std::size_t targets) const {
  return errors::Error::New(
      fmt::format("sql: expected {} destination arguments in Scan, not {}", values_.size(), targets));
}

// The member pointer picks the conversion, so the getters share one lookup and one error path. A
// missing column is an error, whereas an empty optional from the conversion is passed on as a
// success.
template <class T>
errors::Result<std::optional<T>> Row::ReadAs(Col col, errors::Result<std::optional<T>> (Value::*get)() const) const {
  const Value* v = Find(col);
  if (v == nullptr) return errors::Fail(UnknownColumn(col));
  auto r = (v->*get)();
  if (!r) return errors::Fail(detail::ScanError(ColumnName(col), r.error()));
  return r;
}

errors::Result<std::optional<std::int64_t>> Row::GetInt64(Col col) const { return ReadAs(col, &Value::Int64); }
errors::Result<std::optional<std::uint64_t>> Row::GetUint64(Col col) const { return ReadAs(col, &Value::Uint64); }
errors::Result<std::optional<double>> Row::GetDouble(Col col) const { return ReadAs(col, &Value::Double); }
errors::Result<std::optional<bool>> Row::GetBool(Col col) const { return ReadAs(col, &Value::Bool); }
errors::Result<std::optional<std::string>> Row::GetString(Col col) const { return ReadAs(col, &Value::String); }
errors::Result<std::optional<DateTime>> Row::GetTime(Col col) const { return ReadAs(col, &Value::Time); }

void Rows::Append(std::vector<Value> values) {
  // A shorter row would let a lookup by name read past the end of its values.
  if (values.size() != cols_->names.size()) {
    throw std::invalid_argument("sql::Rows::Append: the row's width differs from the columns");
  }
  rows_.emplace_back(cols_, std::move(values));
}

}  // namespace sql
