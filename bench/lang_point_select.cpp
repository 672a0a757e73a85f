// The database's own rate for the language lookup that every request makes: the same prepared
// point-select, run straight through Connector/C by N threads, each holding one connection and
// executing the statement in a loop for the duration. The reference figure for bench/lang.
//
//   lang_point_select --host H --port P --user U --database D [--threads N] [--duration S] [--id ID]
//
// The password comes from the environment (DB_PASSWORD), so it never shows in a process list.
// Prints one line: statements/s R p50_ms A p99_ms B

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Word for word the statement of the language lookup by id; keep the two in step.
constexpr const char* kSelectById =
    "SELECT id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, date_format_short, "
    "rtl, is_default, active, flag FROM kelvra_language WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
  unsigned threads = 1;
  double duration = 10;
  std::uint64_t id = 1;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lang_point_select: %s\n"
               "usage: lang_point_select --host H --port P --user U --database D [--threads N] [--duration SECONDS] "
               "[--id ID]\n(password from DB_PASSWORD)\n",
               why);
  std::exit(2);
}

unsigned long long ParseNumber(std::string_view name, const char* text, unsigned long long max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v == 0 || v > max) {
    std::fprintf(stderr, "lang_point_select: bad value for %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 text);
    std::exit(2);
  }
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage("every option takes a value");
    const char* value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = static_cast<unsigned>(ParseNumber(arg, value, 65535));
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--database") {
      o.database = value;
    } else if (arg == "--threads") {
      o.threads = static_cast<unsigned>(ParseNumber(arg, value, 4096));
    } else if (arg == "--duration") {
      o.duration = static_cast<double>(ParseNumber(arg, value, 3600));
    } else if (arg == "--id") {
      o.id = ParseNumber(arg, value, UINT64_MAX);
    } else {
      Usage("unknown option");
    }
  }
  if (o.port == 0 || o.user.empty() || o.database.empty()) Usage("--port, --user and --database are needed");
  if (const char* p = std::getenv("DB_PASSWORD")) o.password = p;
  return o;
}

// One connection with the statement prepared and its buffers bound, as a pooled connection of the
// server holds it after its first lookup.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
    if (mysql_ != nullptr) mysql_close(mysql_);
  }

  bool Open(const Options& o, std::string& error) {
    mysql_ = mysql_init(nullptr);
    if (mysql_ == nullptr) return Fail(error, "out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(mysql_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port,
                           nullptr, 0) == nullptr) {
      return Fail(error, mysql_error(mysql_));
    }
    stmt_ = mysql_stmt_init(mysql_);
    if (stmt_ == nullptr) return Fail(error, mysql_error(mysql_));
    if (mysql_stmt_prepare(stmt_, kSelectById, std::strlen(kSelectById)) != 0) return Fail(error, mysql_stmt_error(stmt_));

    id_ = o.id;
    std::memset(&param_, 0, sizeof param_);
    param_.buffer_type = MYSQL_TYPE_LONGLONG;
    param_.buffer = &id_;
    param_.is_unsigned = 1;
    if (mysql_stmt_bind_param(stmt_, &param_) != 0) return Fail(error, mysql_stmt_error(stmt_));

    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (meta == nullptr) return Fail(error, "the statement returns no columns");
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cells_.resize(n);
    results_.resize(n);
    for (unsigned i = 0; i < n; ++i) BindColumn(fields[i], cells_[i], results_[i]);
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt_, results_.data()) != 0) return Fail(error, mysql_stmt_error(stmt_));
    return true;
  }

  // One lookup: execute, read every row (there is one), release the result. Returns the rows read.
  bool Run(std::string& error, unsigned& rows) {
    rows = 0;
    if (mysql_stmt_execute(stmt_) != 0) return Fail(error, mysql_stmt_error(stmt_));
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt_);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return Fail(error, mysql_stmt_error(stmt_));
      ++rows;  // a truncated text (MYSQL_DATA_TRUNCATED) is still a row read
    }
    mysql_stmt_free_result(stmt_);
    return true;
  }

 private:
  struct Cell {
    long long integer = 0;
    MYSQL_TIME time{};
    char text[256]{};
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };

  static void BindColumn(const MYSQL_FIELD& field, Cell& c, MYSQL_BIND& b) {
    std::memset(&b, 0, sizeof b);
    b.is_null = &c.isNull;
    b.error = &c.error;
    b.length = &c.length;
    switch (field.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = (field.flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
        break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        b.buffer_length = sizeof c.time;
        break;
      default:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.text;
        b.buffer_length = sizeof c.text;
        break;
    }
  }

  static bool Fail(std::string& error, const char* text) {
    error = text;
    return false;
  }

  MYSQL* mysql_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
  std::uint64_t id_ = 0;
  MYSQL_BIND param_{};
  std::vector<Cell> cells_;
  std::vector<MYSQL_BIND> results_;
};

struct Worker {
  std::vector<std::uint32_t> latencies_ns;  // one per statement finished inside the measured time
  std::string error;
};

double Percentile(std::vector<std::uint32_t>& all, double p) {
  if (all.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  return all[k] / 1e6;  // milliseconds
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "lang_point_select: cannot initialise the client library\n");
    return 1;
  }

  std::vector<Worker> workers(o.threads);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  Clock::time_point deadline;  // written before go is set, read after it is seen

  auto body = [&](Worker& w) {
    mysql_thread_init();
    {
      Session s;
      unsigned rows = 0;
      // Connect, prepare and run once before the clock starts, so the figure is the steady state.
      bool ok = s.Open(o, w.error) && s.Run(w.error, rows);
      if (ok && rows != 1) {
        w.error = "the lookup found no language with id " + std::to_string(o.id);
        ok = false;
      }
      if (!ok) failed = true;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      if (ok && !failed) {
        w.latencies_ns.reserve(1u << 16);
        for (;;) {
          const auto t0 = Clock::now();
          if (t0 >= deadline) break;
          if (!s.Run(w.error, rows)) {
            failed = true;
            break;
          }
          const auto t1 = Clock::now();
          if (t1 > deadline) break;
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
          w.latencies_ns.push_back(static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX)));
        }
      }
    }
    mysql_thread_end();
  };

  std::vector<std::thread> threads;
  threads.reserve(o.threads);
  for (auto& w : workers) threads.emplace_back(body, std::ref(w));
  while (ready.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  mysql_library_end();

  for (const auto& w : workers) {
    if (!w.error.empty()) {
      std::fprintf(stderr, "lang_point_select: %s\n", w.error.c_str());
      return 1;
    }
  }
  std::vector<std::uint32_t> all;
  for (auto& w : workers) all.insert(all.end(), w.latencies_ns.begin(), w.latencies_ns.end());
  const double rate = static_cast<double>(all.size()) / o.duration;
  const double p50 = Percentile(all, 0.50);
  const double p99 = Percentile(all, 0.99);
  std::printf("statements/s %.2f p50_ms %.3f p99_ms %.3f\n", rate, p50, p99);
  return 0;
}
