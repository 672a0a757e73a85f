#include "support/auth_server.h"

#include "db/mariadb.h"
#include "service/langsService/service.h"

#include "support/auth_env.h"
#include "support/paths.h"

#include <async/run_sync.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <limits>
#include <thread>

namespace testsupport {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips spaces only, no tabs, and returns a view into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string AuthServerBinary() { return ServerBinary(); }

// ---- Cookies ---------------------------------------------------------------------------------

std::string SetCookieHeader::Attr(const std::string& attr) const {
  const auto it = attrs.find(attr);
  return it == attrs.end() ? std::string{} : it->second;
}

std::optional<std::chrono::system_clock::time_point> SetCookieHeader::Expires() const {
  const std::string text = Attr("expires");
  std::tm tm{};
  // strptime returns null on a mismatch, which covers the empty text of a missing attribute, and
  // otherwise points at the first unread character. Requiring the terminator there rejects dates
  // with trailing text.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Splits at semicolons; the first part is the cookie and later ones are attributes. Each part is
// cut at its first '=' only, so "sid=a=b; Path=/; HttpOnly" gives name "sid", value "a=b", and
// attributes path="/" and httponly="". A repeated attribute keeps its last value.
SetCookieHeader ParseSetCookie(std::string_view header) {
  SetCookieHeader c;
  c.raw = std::string(header);
  bool first = true;
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view part = Trim(header.substr(0, semi));
    // Without a further semicolon the rest becomes empty, which ends the loop; npos + 1 would wrap
    // to 0 and parse the same text forever.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const auto eq = part.find('=');
    if (first) {
      c.name = std::string(part.substr(0, eq));
      c.value = eq == std::string_view::npos ? std::string{} : std::string(part.substr(eq + 1));
      first = false;
    } else if (!part.empty()) {
      c.attrs[Lower(part.substr(0, eq))] =
          eq == std::string_view::npos ? std::string{} : std::string(part.substr(eq + 1));
    }
  }
  return c;
}

std::vector<SetCookieHeader> SetCookies(const HttpResponse& reply) {
  std::vector<SetCookieHeader> out;
  for (const auto& h : reply.Headers("Set-Cookie")) out.push_back(ParseSetCookie(h));
  return out;
}

std::optional<SetCookieHeader> FindSetCookie(const HttpResponse& reply, std::string_view name) {
  std::optional<SetCookieHeader> found;
  for (auto& c : SetCookies(reply)) {
    // No early exit, so a later header for the same name replaces an earlier one, as it does in
    // CookieJar::Update.
    if (c.name == name) found = std::move(c);
  }
  return found;
}

void CookieJar::Update(const HttpResponse& reply) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : SetCookies(reply)) {
    const auto expires = c.Expires();
    // A cookie whose Expires is absent or does not parse counts as unexpired and is kept.
    if (c.value.empty() || (expires && *expires <= now)) {
      cookies_.erase(c.name);
    } else {
      cookies_[c.name] = c.value;
    }
  }
}

std::string CookieJar::Get(const std::string& name) const {
  const auto it = cookies_.find(name);
  return it == cookies_.end() ? std::string{} : it->second;
}

std::string CookieJar::Header() const {
  std::string out;
  for (const auto& [k, v] : cookies_) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

// ---- The stack -------------------------------------------------------------------------------

std::string UniqueEmail(const std::string& prefix) {
  // The process id separates test processes running side by side, the counter separates calls
  // within one; being atomic, it also serves several threads.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "@x.test";
}

std::string TargetOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

int PortOf(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return 0;
  return std::atoi(url.c_str() + kPrefix.size());
}

std::unique_ptr<AuthStack> AuthStack::Start(std::string* skipReason, std::string* failure,
                                            const std::string& environment) {
  std::unique_ptr<AuthStack> stack(new AuthStack());
  stack->db_ = TestDatabase::Create(skipReason, failure);
  if (!stack->db_) return nullptr;
  if (auto seeded = stack->db_->ApplySqlFile(SourceDir() + "/db/seed/translations.sql"); !seeded) {
    *failure = "translation seed: " + seeded.error().Text();
    return nullptr;
  }
  stack->smtp_ = std::make_unique<SmtpStandIn>(SmtpQuirks{});
  stack->port_ = FreePort();
  stack->google_ = std::make_unique<GoogleStandIn>(
      GoogleStandIn::Client{.id = kClientID, .secret = kClientSecret, .redirectURL = stack->CallbackURL()});
  stack->server_ = stack->StartServer(stack->port_, environment, failure);
  if (!stack->server_) return nullptr;
  return stack;
}

AuthStack::~AuthStack() = default;

std::string AuthStack::CallbackURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/public/auth/google/callback";
}

std::map<std::string, std::string> AuthStack::ServerEnv(int port, const std::string& environment) const {
  const auto& dbServer = db_->Server();
  return {
      {"SERVER_HOST", "127.0.0.1"},
      {"SERVER_PORT", std::to_string(port)},
      {"DB_HOST", dbServer.host},
      {"DB_PORT", std::to_string(dbServer.port)},
      {"DB_USER", dbServer.user},
      {"DB_PASSWORD", dbServer.password},
      {"DB_NAME", db_->Name()},
      {"AUTH_JWT_SECRET", kJWTSecret},
      {"AUTH_JWT_EXPIRATION", std::to_string(kJWTExpiration)},
      {"AUTH_REFRESH_EXPIRATION", std::to_string(kRefreshExpiration)},
      // Suites share one server and one client address: the limits on guessing stay out of their
      // way, and two refreshes with one token are never too far apart.
      {"AUTH_REFRESH_REUSE_INTERVAL", "1h"},
      {"AUTH_LOGIN_MAX_FAILURES", "100000"},
      {"AUTH_CLIENT_MAX_FAILURES", "100000"},
      {"AUTH_REQUEST_LIMIT", "100000"},
      {"APP_ENVIRONMENT", environment},
      {"APP_BASE_URL", kBaseURL},
      {"EMAIL_ENABLED", "true"},
      {"EMAIL_SMTP_HOST", "127.0.0.1"},
      {"EMAIL_SMTP_PORT", std::to_string(smtp_->Port())},
      {"EMAIL_SMTP_USER", "mailer"},
      {"EMAIL_SMTP_PASSWORD", kSMTPPassword},
      {"EMAIL_FROM", "noreply@kelvra.test"},
      {"EMAIL_ADMIN", kAdminEmail},
      {"EMAIL_SMTP_TIMEOUT", "20s"},
      {"OAUTH_GOOGLE_CLIENT_ID", kClientID},
      {"OAUTH_GOOGLE_CLIENT_SECRET", kClientSecret},
      {"OAUTH_GOOGLE_REDIRECT_URL", CallbackURL()},
      {"OAUTH_GOOGLE_AUTH_URL", google_->AuthURL()},
      {"OAUTH_GOOGLE_TOKEN_URL", google_->TokenURL()},
      {"OAUTH_GOOGLE_USERINFO_URL", google_->UserInfoURL()},
  };
}

std::unique_ptr<ServerProcess> AuthStack::StartServer(int port, const std::string& environment, std::string* failure,
                                                      const std::map<std::string, std::string>& overrides) const {
  ServerProcess::Options options;
  options.binary = AuthServerBinary();
  options.env = ServerEnv(port, environment);
  // Applied after the base settings, so an override wins over a default and an unknown name is
  // added.
  for (const auto& [name, value] : overrides) options.env[name] = value;
  auto server = std::make_unique<ServerProcess>(options);
  if (!server->WaitForPort(port, std::chrono::seconds(60))) {
    *failure = "the server did not start: " + server->Stderr();
    return nullptr;
  }
  return server;
}

HttpResponse AuthStack::Request(std::string_view method, std::string_view target, const HttpFields& headers,
                                std::string_view body) const {
  auto reply = Fetch(static_cast<std::uint16_t>(port_), method, target, headers, body);
  return reply ? *reply : HttpResponse{};
}

HttpResponse AuthStack::PostJSON(std::string_view target, std::string_view json, const HttpFields& headers) const {
  HttpFields all = headers;
  all.emplace_back("Content-Type", "application/json");
  return Request("POST", target, all, json);
}

ExtraServer::ExtraServer(const AuthStack& stack, const std::map<std::string, std::string>& overrides)
    : port_(FreePort()) {
  server_ = stack.StartServer(port_, "development", &failure_, overrides);
}

HttpResponse ExtraServer::Request(std::string_view method, std::string_view target, const HttpFields& headers,
                                  std::string_view body) const {
  auto reply = Fetch(static_cast<std::uint16_t>(port_), method, target, headers, body);
  return reply ? *reply : HttpResponse{};
}

HttpResponse ExtraServer::PostJSON(std::string_view target, std::string_view json, const HttpFields& headers) const {
  HttpFields all = headers;
  all.emplace_back("Content-Type", "application/json");
  return Request("POST", target, all, json);
}

// Polls until n sessions match or 30 seconds have passed. The list is rebuilt in each round, so no
// session is counted twice. With n = 0 the loop runs once and returns what is there already.
std::vector<SmtpSession> AuthStack::MailsTo(const std::string& address, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string rcpt = "<" + address + ">";
  std::vector<SmtpSession> found;
  do {
    found.clear();
    // The requested count is out of reach, which leaves the 100 ms timeout to pace the polling.
    for (auto& s : smtp_->WaitForSessions(std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(100))) {
      if (s.rcptTo == rcpt) found.push_back(std::move(s));
    }
  } while (found.size() < n && std::chrono::steady_clock::now() < deadline);
  return found;
}

std::string AuthStack::RegisterAndCatchToken(const std::string& email, const std::string& password,
                                             const std::string& lang) {
  // Mails already sent to this address are counted first. With one there, the wait is for two and
  // the last is read, so an old link is not taken for the new one.
  const std::size_t before = MailsTo(email, 0).size();
  const nlohmann::json body = {{"first_name", "Ann"},  {"last_name", "Lee"},           {"email", email},
                               {"password", password}, {"confirm_password", password}, {"lang", lang}};
  const auto reply = PostJSON("/api/v1/public/auth/register", body.dump());
  // Leaving here on a refused registration avoids waiting 30 seconds for its mail.
  if (reply.status != 201) return {};
  const auto mails = MailsTo(email, before + 1);
  if (mails.size() <= before) return {};
  return LinkToken(mails.back().mail.body, "verify-email").value_or("");
}

CookieJar AuthStack::VerifiedCustomer(const std::string& email, const std::string& password, const std::string& lang) {
  CookieJar jar;
  const std::string token = RegisterAndCatchToken(email, password, lang);
  if (token.empty()) return jar;
  const auto reply = PostJSON("/api/v1/public/auth/complete-registration", nlohmann::json{{"token", token}}.dump());
  if (reply.status == 201) jar.Update(reply);
  return jar;
}

// An early return hands back the reply of the step that went wrong, so the caller can see its
// status. The jar may already hold cookies; they are sent to the callback along with those set by
// the first step.
HttpResponse AuthStack::GoogleSignIn(CookieJar* jar) {
  const auto start = Request("GET", "/api/v1/public/auth/google");
  jar->Update(start);
  const std::string consentURL = start.Header("Location");
  const int googlePort = PortOf(consentURL);
  if (start.status != 303 || googlePort != google_->Port()) return start;
  const auto consent = Fetch(static_cast<std::uint16_t>(googlePort), "GET", TargetOf(consentURL));
  if (!consent || consent->status != 302) return consent ? *consent : HttpResponse{};
  const std::string callback = consent->Header("Location");
  HttpFields headers;
  if (const auto cookies = jar->Header(); !cookies.empty()) headers.emplace_back("Cookie", cookies);
  // Only path and query of the callback are used; the request goes to the main server whatever
  // host the address names.
  const auto reply = Request("GET", TargetOf(callback), headers);
  jar->Update(reply);
  return reply;
}

std::unique_ptr<AuthStack> AuthStackSuite::stack;
std::string AuthStackSuite::problem;
bool AuthStackSuite::skipped = false;

void AuthStackSuite::SetUpTestSuite() {
  std::string skip;
  stack = AuthStack::Start(&skip, &problem);
  if (!stack) {
    // A non-empty skip reason marks a missing test database; otherwise problem already holds the
    // failure from Start.
    skipped = !skip.empty();
    if (skipped) problem = skip;
    return;
  }
  db::SetForTesting(stack->DB().Shared());
  // A failed load leaves the stack running, but the non-empty problem makes SetUp fail each test.
  if (auto loaded = async::RunSync(service::langsService::LangSrv.LoadTranslations()); !loaded)
    problem = loaded.error().Text();
}

void AuthStackSuite::TearDownTestSuite() {
  // The process-wide handle is withdrawn before the stack and its database go away.
  db::SetForTesting(nullptr);
  stack.reset();
}

// Both macros return from SetUp, and googletest then leaves out the test body, so tests do not
// reach Stack() while it is null.
void AuthStackSuite::SetUp() {
  if (skipped) GTEST_SKIP() << problem;
  ASSERT_TRUE(problem.empty()) << problem;
}

}  // namespace testsupport
