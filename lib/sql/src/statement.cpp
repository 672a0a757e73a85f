/*
 * Runs prepared statements through the MySQL C API and converts between its buffers and Value.
 * RunPrepared binds the parameters, executes, and walks the results; for each one with rows,
 * FetchRows binds a ResultReader, fetches row by row and lets Current copy the buffers out before
 * the next fetch overwrites them. The driver keeps raw pointers into the parameter and column
 * buffers, so these must neither move nor die while it uses them. Error numbers travel beside the
 * error values through errorCode.
 */
#include "statement.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_error.h"
#include "local_time.h"

namespace sql::detail {
namespace {

// A result cell is read into a buffer of this size first; longer values are fetched again whole.
constexpr unsigned long kInitialTextBuffer = 256;
// TEXT and BLOB columns arrive with the same type codes; this charset number on the column is what
// tells raw bytes from text.
constexpr unsigned kBinaryCharset = 63;

// The buffer form a column is fetched into, which also decides the kind of Value that CellValue
// builds.
enum class Target { kInt, kUint, kDouble, kTime, kText, kBlob };

// Landing place for one column of the current row. Only the member that matches target is bound as
// the data buffer; length, isNull and error are filled in by the driver at a fetch. For text and
// blobs, length is the full size of the cell and can exceed what text holds.
struct ColumnBuffer {
  Target target = Target::kText;
  long long integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// Integer columns of every width share one 64-bit buffer, so only signedness has to be told apart
// here; the driver widens the value during the fetch.
Target TargetFor(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return (field.flags & UNSIGNED_FLAG) != 0 ? Target::kUint : Target::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return Target::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Target::kTime;
    case MYSQL_TYPE_BIT: return Target::kBlob;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_GEOMETRY: return field.charsetnr == kBinaryCharset ? Target::kBlob : Target::kText;
    default:  // DECIMAL (exact digits as text), TIME, ENUM, SET, JSON, NULL
      return Target::kText;
  }
}

// The text argument matters only for text and blob columns, for which Current has already gathered
// the bytes. NULL is checked first because the buffers hold no meaningful value for a NULL cell.
errors::Result<Value> CellValue(const ColumnBuffer& c, std::string text) {
  if (c.isNull) return Value();
  switch (c.target) {
    case Target::kInt: return Value(static_cast<std::int64_t>(c.integer));
    // The driver stored unsigned bits in a signed field; the cast restores them. The largest
    // 64-bit value, 18446744073709551615, sits there as -1 and comes back intact.
    case Target::kUint: return Value(static_cast<std::uint64_t>(c.integer));
    case Target::kDouble: return Value(c.real);
    case Target::kTime: {
      const MYSQL_TIME& t = c.time;
      if (t.month == 0 || t.day == 0) {
        // A zero date is not an instant; keep it readable as text.
        return Value(
            fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second));
      }
      // second_part counts microseconds and WallClock takes milliseconds, so 123456 becomes 123
      // and the rest is dropped.
      return Value(FromLocal(WallClock{static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                                       static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                                       static_cast<int>(t.second_part / 1000)}));
    }
    case Target::kBlob: return Value(Blob{std::move(text)});
    case Target::kText: return Value(std::move(text));
  }
  return Value();
}

errors::Error PlainError(std::string text) { return errors::Error::New(std::move(text)); }

// An error that ends the rows of a result as they are read (a deadlock found by a locking read)
// is left on the connection, not on the statement.
bool ErrorIsOnConnection(MYSQL_STMT* stmt) {
  // The statement's own error takes precedence; the connection is consulted only when the
  // statement reports none.
  return mysql_stmt_errno(stmt) == 0 && stmt->mysql != nullptr && mysql_errno(stmt->mysql) != 0;
}

}  // namespace

unsigned StatementErrno(MYSQL_STMT* stmt) {
  return ErrorIsOnConnection(stmt) ? mysql_errno(stmt->mysql) : mysql_stmt_errno(stmt);
}

// The verdict and the error are read before the close, because closing frees the statement they
// come from. The caller must not use stmt afterwards.
errors::Error PrepareFailed(MYSQL_STMT* stmt, FailureVerdict* verdict) {
  *verdict = AfterPrepareFailure(mysql_stmt_errno(stmt));
  errors::Error err = StatementError(stmt);
  mysql_stmt_close(stmt);
  return err;
}

// Number, SQLSTATE and message are taken from the same handle, so they describe one and the same
// error.
errors::Error StatementError(MYSQL_STMT* stmt) {
  if (ErrorIsOnConnection(stmt)) {
    return DriverError(mysql_errno(stmt->mysql), mysql_sqlstate(stmt->mysql), mysql_error(stmt->mysql));
  }
  return DriverError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Numbers are bound by address too, not only text and blobs, so params must stay unchanged until
// the statement has run.
errors::Result<void> BindParams(MYSQL_STMT* stmt, const Params& params, BoundParams& storage, unsigned* errorCode) {
  *errorCode = 0;
  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return errors::Fail(PlainError(fmt::format("sql: expected {} arguments, got {}", expected, params.size())));
  }
  // Text and blob buffers point into the caller's values, which outlive the execution.
  auto& binds = storage.binds;
  auto& times = storage.times;
  auto& lengths = storage.lengths;
  // All three arrays get their final size before the loop, since the binds store the addresses of
  // elements in times and lengths; growing either one later would leave those pointers dangling.
  binds.assign(params.size(), MYSQL_BIND{});
  times.assign(params.size(), MYSQL_TIME{});
  lengths.assign(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i];
    switch (v.kind()) {
      case Value::Kind::kNull: b.buffer_type = MYSQL_TYPE_NULL; break;
      case Value::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        // The driver's buffer pointer is not const, but it only reads from parameter buffers, so
        // the caller's value is not modified.
        b.buffer = const_cast<std::int64_t*>(v.IfInt());
        break;
      case Value::Kind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::uint64_t*>(v.IfUint());
        // Without this flag, values above the signed 64-bit maximum would be sent as negative
        // numbers.
        b.is_unsigned = 1;
        break;
      case Value::Kind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(v.IfDouble());
        break;
      case Value::Kind::kText:
      case Value::Kind::kBlob: {
        // The length is passed explicitly, so embedded zero bytes are kept and an empty string
        // stays distinct from NULL.
        const std::string& s = v.IfText() != nullptr ? *v.IfText() : v.IfBlob()->bytes;
        b.buffer_type = v.IfText() != nullptr ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lengths[i] = s.size();
        b.length = &lengths[i];
        break;
      }
      case Value::Kind::kTime: {
        auto wall = ToLocal(*v.IfTime());
        // The message counts arguments from 1, so a failure at index 0 is reported as argument 1.
        if (!wall) return errors::Fail(PlainError(fmt::format("sql: argument {}: {}", i + 1, wall.error().Text())));
        MYSQL_TIME& t = times[i];
        std::memset(&t, 0, sizeof t);
        t.year = static_cast<unsigned>(wall->year);
        t.month = static_cast<unsigned>(wall->month);
        t.day = static_cast<unsigned>(wall->day);
        t.hour = static_cast<unsigned>(wall->hour);
        t.minute = static_cast<unsigned>(wall->minute);
        t.second = static_cast<unsigned>(wall->second);
        // Milliseconds become microseconds: 250 is stored as 250000.
        t.second_part = static_cast<unsigned long>(wall->millisecond) * 1000;
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
        break;
      }
    }
  }
  // A statement without placeholders has nothing to bind, so the driver call is skipped.
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    *errorCode = StatementErrno(stmt);
    return errors::Fail(StatementError(stmt));
  }
  return {};
}

// Parallel arrays: index i in each of them is the same result column.
struct ResultReader::Columns {
  std::vector<std::string> names;
  std::vector<ColumnBuffer> cols;
  std::vector<MYSQL_BIND> binds;
};

// The constructor, destructor and moves are defined here because Columns is an incomplete type in
// the header, and unique_ptr needs the full type to delete it.
ResultReader::ResultReader() : columns_(std::make_unique<Columns>()) {}
ResultReader::~ResultReader() = default;
// A move transfers only the pointer; Columns keeps its address, so the driver's bindings stay
// valid. The moved-from reader has no columns and must not be asked for names or values.
ResultReader::ResultReader(ResultReader&&) noexcept = default;
ResultReader& ResultReader::operator=(ResultReader&&) noexcept = default;

const std::vector<std::string>& ResultReader::Names() const { return columns_->names; }

// Must be called for each result set, before its first fetch. The names are copied, so meta may be
// freed once this returns.
errors::Result<ResultReader> ResultReader::Bind(MYSQL_STMT* stmt, MYSQL_RES* meta, unsigned* errorCode) {
  *errorCode = 0;
  ResultReader reader;
  reader.stmt_ = stmt;
  Columns& out = *reader.columns_;
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  out.names.reserve(n);
  for (unsigned i = 0; i < n; ++i) out.names.emplace_back(fields[i].name, fields[i].name_length);

  // The buffers stay where they are from here on: the driver writes into them at each fetch.
  out.cols.resize(n);
  out.binds.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    ColumnBuffer& c = out.cols[i];
    MYSQL_BIND& b = out.binds[i];
    std::memset(&b, 0, sizeof b);
    c.target = TargetFor(fields[i]);
    b.is_null = &c.isNull;
    b.error = &c.error;
    b.length = &c.length;
    switch (c.target) {
      case Target::kInt:
      case Target::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = c.target == Target::kUint ? 1 : 0;
        break;
      case Target::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.real;
        break;
      case Target::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        b.buffer_length = sizeof c.time;
        break;
      case Target::kText:
      case Target::kBlob:
        // Sized before data() is taken below; resizing this vector later could leave the driver
        // writing to freed memory.
        c.text.resize(kInitialTextBuffer);
        b.buffer_type = c.target == Target::kBlob ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = c.text.data();
        b.buffer_length = kInitialTextBuffer;
        break;
    }
  }
  if (mysql_stmt_bind_result(stmt, out.binds.data()) != 0) {
    *errorCode = StatementErrno(stmt);
    return errors::Fail(StatementError(stmt));
  }
  return reader;
}

// Copies the fetched row into independent values, so they survive the next fetch. It must follow a
// fetch that gave a row, with no other fetch in between.
errors::Result<std::vector<Value>> ResultReader::Current(unsigned* errorCode) const {
  *errorCode = 0;
  Columns& in = *columns_;
  const std::size_t n = in.cols.size();
  std::vector<Value> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ColumnBuffer& c = in.cols[i];
    std::string text;
    if (!c.isNull && (c.target == Target::kText || c.target == Target::kBlob)) {
      // length is the cell's real size even when the fetch cut it off: 256 bytes are taken from
      // the buffer, while 257 lead to a second fetch.
      if (c.length <= kInitialTextBuffer) {
        text.assign(c.text.data(), c.length);
      } else {
        // Too long for the first buffer: fetch this cell again into one of its size.
        text.resize(c.length);
        MYSQL_BIND whole;
        std::memset(&whole, 0, sizeof whole);
        unsigned long length = 0;
        whole.buffer_type = in.binds[i].buffer_type;
        whole.buffer = text.data();
        whole.buffer_length = c.length;
        whole.length = &length;
        // Offset 0 asks for the cell from its start, so the part already in the first buffer is
        // not needed.
        if (mysql_stmt_fetch_column(stmt_, &whole, static_cast<unsigned>(i), 0) != 0) {
          *errorCode = StatementErrno(stmt_);
          return errors::Fail(StatementError(stmt_));
        }
        // Taking the smaller length guards against keeping padding if fewer bytes arrive, and
        // never claims more than the buffer holds.
        text.resize(length < c.length ? length : c.length);
      }
    }
    auto value = CellValue(c, std::move(text));
    if (!value) return errors::Fail(value.error());
    values.push_back(std::move(*value));
  }
  return values;
}

errors::Result<Rows> FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, unsigned* errorCode) {
  auto reader = ResultReader::Bind(stmt, meta, errorCode);
  if (!reader) return errors::Fail(reader.error());
  Rows rows(reader->Names());
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Truncation has its own return code and is let through on purpose, because Current fetches
    // cut-off cells again.
    if (rc == 1) {
      *errorCode = StatementErrno(stmt);
      return errors::Fail(StatementError(stmt));
    }
    auto values = reader->Current(errorCode);
    if (!values) return errors::Fail(values.error());
    rows.Append(std::move(*values));
  }
  return rows;
}

ExecResult ExecStatus(MYSQL_STMT* stmt) {
  ExecResult out;
  out.affectedRows = mysql_stmt_affected_rows(stmt);
  out.lastInsertId = mysql_stmt_insert_id(stmt);
  // A statement without result rows reports ~0 as its affected rows when it is a SELECT.
  if (out.affectedRows == static_cast<std::uint64_t>(-1)) out.affectedRows = 0;
  return out;
}

// Only the first result reaches the caller, but the later ones are still read, because the
// connection cannot take another statement while results are pending. The statement stays open, on
// failure as well.
errors::Result<Queryer::Outcome> RunPrepared(MYSQL_STMT* stmt, const Params& params, unsigned* errorCode) {
  *errorCode = 0;
  auto driverFail = [&]() -> errors::Result<Queryer::Outcome> {
    *errorCode = StatementErrno(stmt);
    return errors::Fail(StatementError(stmt));
  };
  // Lives until the function returns, so the buffers the driver points to are still there during
  // execution.
  BoundParams bound;
  if (auto r = BindParams(stmt, params, bound, errorCode); !r) return errors::Fail(r.error());
  if (mysql_stmt_execute(stmt) != 0) return driverFail();

  // On any failure from here on, unread rows are dropped so the connection stays in step.
  struct DrainOnFailure {
    MYSQL_STMT* stmt;
    bool done = false;
    // Covers the early returns in the loop below; done is set only once the loop has ended
    // normally.
    ~DrainOnFailure() {
      if (!done) mysql_stmt_free_result(stmt);
    }
  } drain{stmt};

  Queryer::Outcome out;
  bool first = true;
  for (;;) {
    // Metadata is null when the current result has no columns, as for an INSERT; then there are no
    // rows to fetch.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt), &mysql_free_result);
    if (meta) {
      auto rows = FetchRows(stmt, meta.get(), errorCode);
      if (!rows) return errors::Fail(rows.error());
      // The current result has to be released before moving on to the next one.
      mysql_stmt_free_result(stmt);
      if (first) out.rows = std::move(*rows);
    }
    // Read before mysql_stmt_next_result, which replaces the counts with those of the next result.
    if (first) out.exec = ExecStatus(stmt);
    first = false;
    // Procedures return further results (at least a final status); read and drop them.
    if (!mysql_stmt_more_results(stmt)) break;
    int next = mysql_stmt_next_result(stmt);
    // A positive code is an error, a negative one means no more results, and 0 means another
    // result is ready for the next round.
    if (next > 0) return driverFail();
    if (next < 0) break;
  }
  drain.done = true;
  return out;
}

}  // namespace sql::detail
