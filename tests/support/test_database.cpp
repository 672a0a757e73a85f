/*
 * Creates a uniquely named database on the server given by the environment, opens a pool on it and
 * loads the schema. An admin pool creates the database and later drops it, while a second pool
 * serves the tests. SQL files do not go through either pool: the mariadb client runs as a child
 * process, with its settings in a temporary option file and the SQL on its stdin.
 */
#include "support/test_database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <random>

#include "support/paths.h"

extern char** environ;

namespace testsupport {
namespace {

// Each digit carries 4 random bits, so n = 8 gives 32 bits.
std::string RandomHex(std::size_t n) {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[digit(rd)];
  return out;
}

// A value in an option file: double quotes, with backslash and quote escaped.
std::string OptionValue(const std::string& v) {
  // For example, a"b\c becomes "a\"b\\c".
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

sql::Options ServerOptions(const TestDbServer& s, const std::string& database) {
  sql::Options o;
  o.host = s.host;
  o.port = s.port;
  o.user = s.user;
  o.password = s.password;
  o.database = database;
  return o;
}

// Runs argv with stdin from `input`; returns its exit status and what it wrote.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // Both output streams of the child share one pipe, so error messages land in `output` along with
  // normal text.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its copy of the write end, or the read loop below would never see
  // end of file.
  close(out[1]);
  // posix_spawnp returns the error number itself, which is why rc and not errno goes into the
  // message.
  if (rc != 0) {
    close(out[0]);
    *output = fmt::format("cannot run {}: error {}", argv[0], rc);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block in write and never exit.
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as -1, which callers treat as
  // failure like any nonzero value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<TestDbServer> TestDbServerFromEnv(std::string* missing) {
  TestDbServer s;
  const char* names[] = {"KELVRA_TEST_DB_HOST", "KELVRA_TEST_DB_PORT", "KELVRA_TEST_DB_USER",
                         "KELVRA_TEST_DB_PASSWORD"};
  // The port is read as text first and parsed after the loop, so its slot is filled with a local
  // string.
  std::string* fields[] = {&s.host, nullptr, &s.user, &s.password};
  std::string port;
  fields[1] = &port;
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(names[i]);
    // Only an unset variable counts as missing. An empty one is accepted here, though an empty
    // port then fails the number check.
    if (v == nullptr) {
      if (missing != nullptr) *missing = names[i];
      return std::nullopt;
    }
    *fields[i] = v;
  }
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), s.port);
  // The whole text has to be a number: "3306x" parses as 3306 but stops at the x, so it is
  // refused.
  if (ec != std::errc() || ptr != port.data() + port.size()) {
    if (missing != nullptr) *missing = "KELVRA_TEST_DB_PORT (not a number)";
    return std::nullopt;
  }
  return s;
}

std::unique_ptr<TestDatabase> TestDatabase::Create(std::string* skipReason, std::string* failure) {
  return Create(skipReason, failure, Options{});
}

std::unique_ptr<TestDatabase> TestDatabase::Create(std::string* skipReason, std::string* failure, Options options) {
  std::string missing;
  auto server = TestDbServerFromEnv(&missing);
  if (!server) {
    *skipReason = fmt::format(
        "no test database server: {} is not set (run scripts/test, or start one with scripts/db start "
        "--instance NAME and export its settings as KELVRA_TEST_DB_*)",
        missing);
    return nullptr;
  }
  auto admin = sql::Pool::Open(ServerOptions(*server, ""));
  if (!admin) {
    *failure = "cannot connect to the test server: " + admin.error().Text();
    return nullptr;
  }
  // The process id and the random part keep test runs that share a server apart.
  std::string name = fmt::format("kelvra_test_{}_{}", getpid(), RandomHex(8));
  // A name cannot be a bound parameter; this one is made of [a-z0-9_] only.
  if (auto r = admin->Exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name));
      !r) {
    *failure = "cannot create the test database: " + r.error().Text();
    return nullptr;
  }
  // From here the object owns the new database, so each early return below also drops it through
  // the destructor. The admin pool moves into the object for that purpose.
  std::unique_ptr<TestDatabase> db(new TestDatabase(*server, name, std::make_shared<sql::Pool>(std::move(*admin))));
  auto pool = sql::Pool::Open(db->ConnectionOptions());
  if (!pool) {
    *failure = "cannot connect to the test database: " + pool.error().Text();
    return nullptr;
  }
  db->pool_ = std::make_shared<sql::Pool>(std::move(*pool));
  if (options.applySchema) {
    if (auto r = db->ApplySqlFile(SourceDir() + "/db/schema.sql"); !r) {
      *failure = r.error().Text();
      return nullptr;
    }
  }
  return db;
}

TestDatabase::TestDatabase(TestDbServer server, std::string name, std::shared_ptr<sql::Pool> admin)
    : server_(std::move(server)), name_(std::move(name)), admin_(std::move(admin)) {}

TestDatabase::~TestDatabase() {
  // Gives up this object's hold on the pool before the drop; copies handed out by Shared() keep
  // the pool itself alive.
  pool_.reset();
  (void)admin_->Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
}

sql::Options TestDatabase::ConnectionOptions() const { return ServerOptions(server_, name_); }

config::DatabaseConfig TestDatabase::Config() const {
  config::DatabaseConfig c;
  c.Host = server_.host;
  c.Port = server_.port;
  c.User = server_.user;
  c.Password = server_.password;
  c.Name = name_;
  c.SSLMode = "disable";
  c.MaxIdleConns = 10;
  c.MaxOpenConns = 100;
  c.ConnMaxLifetime = std::chrono::hours(1);
  return c;
}

errors::Result<void> TestDatabase::ApplySqlFile(const std::string& path) const {
  // The password goes in an option file readable by us only, never on a command line.
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one and falls back to /tmp.
  std::string optionFile = fmt::format("{}/kelvra-test-db-XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
  // mkstemp replaces the XXXXXX in place, so `optionFile` holds the real path afterwards.
  int fd = mkstemp(optionFile.data());
  if (fd < 0) return errors::Fail(errors::Error::New("cannot create a temporary option file"));
  std::string text =
      fmt::format("[client]\nhost={}\nport={}\nuser={}\npassword={}\nprotocol=tcp\n", OptionValue(server_.host),
                  server_.port, OptionValue(server_.user), OptionValue(server_.password));
  // A short write counts as failure, and the client is then not started with half an option file.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string output;
  // The client accepts --defaults-file only as its first option, so it has to stay ahead of
  // --batch.
  int status =
      written ? RunWithInput({"mariadb", "--defaults-file=" + optionFile, "--batch", name_}, path, &output) : -1;
  // Removed before the status is looked at, so the file with the password goes on failure too.
  unlink(optionFile.c_str());
  if (status != 0) {
    return errors::Fail(errors::Error::New(fmt::format("applying {} failed: {}", path, output)));
  }
  return {};
}

}  // namespace testsupport
