/*
 * Carries a Google sign-in from building the authorisation address to a session or a pending
 * second step. HandleGoogleCallback drives it: it takes one place from the shared GoogleCalls,
 * runs ExchangeCode and then fetchGoogleUserInfo on the pool threads, and gives the place back
 * before any database work. The profile then goes to findOrCreateGoogleUser, and the customer that
 * comes back is handed to AuthService for the second step or the session. The verified-email check
 * has to stay between the profile and the customer lookup, because the lookup matches accounts by
 * that address.
 */
#include "service/authService/google_oauth.h"

#include "service/authService/account_fields.h"
#include "utils/responseErrors/response_errors.h"

#include <async/blocking.h>
#include <async/thread_pool.h>
#include <httpclient/form.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

namespace service::authService {

namespace detail {

// One thread per place, so that a call never waits behind another callback's call.
struct GoogleCalls {
  explicit GoogleCalls(unsigned places) : threads(places), free(places) {}
  async::ThreadPool threads;
  // Places not taken. It starts equal to the number of threads, and a holder makes its two calls
  // one after the other, so a holder's call finds a thread free.
  std::atomic<unsigned> free;
};

}  // namespace detail

namespace rerr = utils::responseErrors;
namespace authEvent = repository::authEvent;

namespace {

constexpr std::size_t kStateBytes = 16;

// The space goes before every scope but the first, so {"a", "b"} gives "a b"; EncodeForm escapes
// it later.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// A prefix test, so that a header with parameters such as "text/plain; charset=utf-8" still
// counts. Replies of any other type are parsed as JSON, for tokens and error codes alike.
bool IsFormReply(std::string_view contentType) {
  return contentType.starts_with("application/x-www-form-urlencoded") || contentType.starts_with("text/plain");
}

// A short OAuth error code ("invalid_grant") is worth a place in the log; anything else the
// peer sent there is left out, so the log line stays one short line.
std::string PlainCode(std::string code) {
  constexpr std::size_t kMaxCode = 64;
  if (code.size() > kMaxCode) return {};
  for (const char ch : code) {
    // Keeps printable ASCII without the space. Bytes above 0x7f fail whether char is signed or
    // not: 0xc3 is -61, below 0x21, or 195, above 0x7e.
    if (ch < 0x21 || ch > 0x7e || ch == '"' || ch == '\\') return {};
  }
  return code;
}

// The OAuth error code of a refused exchange, when the reply names one.
std::string OauthErrorCode(const httpclient::Response& reply) {
  if (IsFormReply(reply.Header("Content-Type"))) {
    for (const auto& [k, v] : httpclient::DecodeForm(reply.body)) {
      if (k == "error") return PlainCode(v);
    }
    return {};
  }
  // The false turns parse exceptions off: a malformed body becomes a discarded value, which is not
  // an object, and so ends in the empty code below.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    return PlainCode(body["error"].get<std::string>());
  }
  return {};
}

// One of the places for calls to Google, given back when it goes.
class GoogleCallPlace {
 public:
  explicit GoogleCallPlace(detail::GoogleCalls& calls) : calls_(&calls) {
    unsigned free = calls.free.load();
    // A failed exchange reloads `free` with the current count, so zero is tested again before each
    // try. A plain subtraction could take the unsigned counter below zero, where it wraps to a
    // huge number of places.
    while (free != 0 && !calls.free.compare_exchange_weak(free, free - 1)) {
    }
    // After a successful exchange `free` still holds the count from before it, at least 1: taking
    // the last place turns the counter from 1 to 0 but leaves 1 here. Zero therefore means that no
    // place was taken.
    if (free == 0) calls_ = nullptr;
  }
  ~GoogleCallPlace() { Release(); }
  // A copy would give the same place back a second time and raise the limit for good.
  GoogleCallPlace(const GoogleCallPlace&) = delete;
  GoogleCallPlace& operator=(const GoogleCallPlace&) = delete;

  explicit operator bool() const { return calls_ != nullptr; }
  // May be called more than once: the pointer is cleared, so the destructor adds nothing after an
  // early release.
  void Release() {
    if (calls_ != nullptr) calls_->free.fetch_add(1);
    calls_ = nullptr;
  }

 private:
  // Not owned; null when no place was free or once it has been given back.
  detail::GoogleCalls* calls_;
};

}  // namespace

errors::Result<std::string> GenerateOAuthState() {
  std::array<unsigned char, kStateBytes> bytes{};
  // RAND_bytes reports success with 1 only; 0 and -1 are both failures, and the buffer must not be
  // used then.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return errors::Fail(errors::Error::New("random source failed"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

GoogleOAuth::GoogleOAuth(AuthService auth, const config::GoogleOAuthConfig& google, httpclient::Client client,
                         unsigned maxCalls)
    : auth_(std::move(auth)),
      google_(&google),
      client_(std::move(client)),
      calls_(std::make_shared<detail::GoogleCalls>(maxCalls)) {}

GoogleOAuth NewGoogleOAuth(AuthService auth) { return GoogleOAuth(std::move(auth), config::Get().OAuth.Google); }

std::vector<std::string> GoogleOAuth::Scopes() const {
  if (!google_->Scopes.empty()) return google_->Scopes;
  return {std::string(kGoogleEmailScope), std::string(kGoogleProfileScope)};
}

std::string GoogleOAuth::GetGoogleAuthURL(std::string_view state) const {
  std::vector<httpclient::Field> params;
  params.emplace_back("access_type", "online");
  params.emplace_back("client_id", google_->ClientID);
  if (!google_->RedirectURL.empty()) params.emplace_back("redirect_uri", google_->RedirectURL);
  params.emplace_back("response_type", "code");
  if (const auto s = Scopes(); !s.empty()) params.emplace_back("scope", JoinScopes(s));
  params.emplace_back("state", std::string(state));
  // An address that already has a query gets the parameters appended to it.
  const char* joiner = google_->AuthURL.find('?') == std::string::npos ? "?" : "&";
  return google_->AuthURL + joiner + httpclient::EncodeForm(params);
}

errors::Result<std::string> GoogleOAuth::ExchangeCode(std::string_view code) const {
  std::vector<httpclient::Field> form;
  form.emplace_back("client_id", google_->ClientID);
  form.emplace_back("client_secret", google_->ClientSecret);
  form.emplace_back("code", std::string(code));
  form.emplace_back("grant_type", "authorization_code");
  // OAuth requires the same redirect_uri here as in the authorisation request, so both places send
  // it under the same condition and from the same setting.
  if (!google_->RedirectURL.empty()) form.emplace_back("redirect_uri", google_->RedirectURL);
  httpclient::Request request{
      .method = "POST",
      .url = google_->TokenURL,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = httpclient::EncodeForm(form),
  };
  auto reply = client_.Do(request);
  if (!reply) return errors::Fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    // Only the status and a plain code reach the message, as in "token endpoint answered 400
    // (invalid_grant)"; the body itself is never copied into it.
    const std::string oauthError = OauthErrorCode(*reply);
    return errors::Fail(errors::Error::New(
        oauthError.empty() ? fmt::format("token endpoint answered {}", reply->status)
                           : fmt::format("token endpoint answered {} ({})", reply->status, oauthError)));
  }

  // Stays empty until a token is found, so a missing, non-string or empty access_token all end in
  // the same error below.
  std::string token;
  if (IsFormReply(reply->Header("Content-Type"))) {
    for (auto& [k, v] : httpclient::DecodeForm(reply->body)) {
      if (k == "access_token") {
        token = std::move(v);
        break;
      }
    }
  } else {
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return errors::Fail(errors::Error::New("token reply is not a JSON object"));
    }
    if (const auto it = body.find("access_token"); it != body.end() && it->is_string()) token = it->get<std::string>();
  }
  if (token.empty()) return errors::Fail(errors::Error::New("server response missing access_token"));
  return token;
}

errors::Result<view::GoogleUserInfo> GoogleOAuth::fetchGoogleUserInfo(const httpclient::Client& client) const {
  auto reply = client.Get(google_->UserInfoURL);
  if (!reply) return errors::Fail(reply.error());
  // The status is not looked at: an error object decodes into an empty, unverified profile.
  return view::ParseGoogleUserInfo(reply->body);
}

async::Task<errors::Result<SignInResult>> GoogleOAuth::HandleGoogleCallback(std::string_view code,
                                                                            const ClientInfo& client) const {
  // Lives in the coroutine frame, so each early return below gives the place back through the
  // destructor.
  GoogleCallPlace place(*calls_);
  if (!place) co_return errors::Fail(ErrGoogleBusy);
  // The lambda holds only a view of the code, so the caller's characters must stay alive until
  // this call has finished.
  auto token = co_await async::BlockingOn(calls_->threads, [this, code] { return ExchangeCode(code); });
  if (!token) co_return errors::Fail(errors::Wrapf(token.error(), "failed to exchange code"));
  // Capturing `token` by reference works because the coroutine waits here with its frame intact.
  // The string is moved into the client, so `token` must not be read afterwards.
  auto info = co_await async::BlockingOn(
      calls_->threads, [this, &token] { return fetchGoogleUserInfo(client_.WithBearerToken(std::move(*token))); });
  if (!info) co_return errors::Fail(errors::Wrapf(info.error(), "failed to fetch user info"));
  // Google is no longer needed; holding the place through the database work would refuse other
  // callbacks for nothing.
  place.Release();
  // This also stops error replies from the user-info endpoint, whose status was not checked.
  if (!info->VerifiedEmail) co_return errors::Fail(rerr::ErrEmailNotVerified);

  auto customer = co_await findOrCreateGoogleUser(*info, client);
  if (!customer) co_return errors::Fail(customer.error());
  // An account with two-factor sign-in is not signed in yet: the second step decides.
  auto second = co_await auth_.SecondStep(customer->ID);
  if (!second) co_return errors::Fail(second.error());
  // Three outcomes are told apart: an error was returned above, a token here means the second step
  // is due, and an empty optional goes on to the session. The login time is recorded only on that
  // last path.
  if (*second) {
    co_await auth_.Audit(authEvent::kSecondStepRequired, customer->ID, client, "google");
    SignInResult pending;
    pending.MfaToken = std::move(**second);
    pending.Response.User.Lang = customer->Lang;  // for the code page's language
    co_return pending;
  }
  customer->LastLoginAt = std::chrono::system_clock::now();
  co_await auth_.Customers().RecordLogin(customer->ID, *customer->LastLoginAt);
  auto signedIn = co_await auth_.SignIn(*customer, client);
  if (signedIn) co_await auth_.Audit(authEvent::kSignInSucceeded, customer->ID, client, "google");
  co_return signedIn;
}

namespace {

// A picture address longer than its column is left out rather than refusing the sign-in.
std::string StorableAvatar(const std::string& url) { return FitsColumn(url, kAvatarURLMaxChars) ? url : std::string(); }

}  // namespace

// The Google id is tried before the address, so a customer whose Google address has changed is
// still found. The verified flag is not checked here: a caller must have done so, since an address
// match links the account and marks it verified.
async::Task<errors::Result<model::Customer>> GoogleOAuth::findOrCreateGoogleUser(const view::GoogleUserInfo& info,
                                                                                 const ClientInfo& client) const {
  const repository::CustomerRepo& customers = auth_.Customers();
  const std::string avatar = StorableAvatar(info.Picture);
  if (auto found = co_await customers.FirstByProvider(model::kProviderGoogle, info.ID)) {
    // Deactivation is decided outside the system and holds for every way in.
    if (!found->IsActive) co_return errors::Fail(rerr::ErrUserInactive);
    // Also set on the copy in hand, which is what the caller gets. A picture that is too long
    // replaces the stored one with an empty string.
    found->AvatarURL = avatar;
    co_await customers.SetAvatarURL(found->ID, avatar);
    co_return found;
  }

  const std::string email = NormalEmail(info.Email);
  if (auto ok = CheckEmail(email); !ok) co_return errors::Fail(ok.error());
  // Refused rather than cut like the names: a cut id would no longer equal the full id looked up
  // at the next sign-in, and two long ids could become one.
  if (!FitsColumn(info.ID, kProviderIDMaxChars)) co_return errors::Fail(errors::Error::New("google user id too long"));
  if (auto existing = co_await customers.FirstByEmail(email)) {
    if (!existing->IsActive) co_return errors::Fail(rerr::ErrUserInactive);
    // Read before EmailVerified is overwritten below; the audit detail, the clearing of the
    // password and the notice all depend on the old value.
    const bool wasVerified = existing->EmailVerified;
    // A password set on an address nobody had proven is not the address owner's: whoever
    // registered it first must not keep a way into the account that Google has now verified,
    // neither by that password nor by the pending verification link.
    if (co_await customers.LinkGoogle(existing->ID, info.ID, avatar, !wasVerified)) {
      co_await auth_.Audit(authEvent::kGoogleLinked, existing->ID, client, wasVerified ? "verified" : "unverified");
    }
    // This copy was read before the link, so its fields are brought up to date by hand for the
    // caller.
    existing->Provider = model::kProviderGoogle;
    existing->ProviderID = info.ID;
    existing->AvatarURL = avatar;
    existing->EmailVerified = true;
    if (!wasVerified) {
      existing->Password.clear();
      existing->EmailVerificationToken.clear();
      existing->EmailVerificationExpires.reset();
      (void)co_await auth_.Email().SendNewUserAdminNotification(info.Email, info.Name, auth_.App().BaseURL);
    }
    co_return existing;
  }

  model::Customer customer;
  customer.Email = email;
  // Names are only displayed data here and no lookup uses them, so cutting a long one is better
  // than refusing the customer.
  customer.FirstName = CutToColumn(info.GivenName, kNameMaxChars);
  customer.LastName = CutToColumn(info.FamilyName, kNameMaxChars);
  customer.Role = model::kRoleUser;
  customer.Provider = model::kProviderGoogle;
  customer.ProviderID = info.ID;
  customer.AvatarURL = avatar;
  customer.IsActive = true;
  customer.EmailVerified = true;
  customer.Lang = "en";
  // Nothing here sets customer.ID, yet the caller continues with it, so this relies on Create
  // filling it in through its argument.
  if (auto created = co_await customers.Create(customer); !created) {
    co_return errors::Fail(errors::Wrapf(created.error(), "failed to create user"));
  }
  (void)co_await auth_.Email().SendNewUserAdminNotification(info.Email, info.Name, auth_.App().BaseURL);
  co_return customer;
}

}  // namespace service::authService
