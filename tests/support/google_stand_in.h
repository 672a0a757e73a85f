#pragma once

// A stand-in for Google's OAuth 2.0 endpoints on loopback, speaking the real protocol over HTTP:
// the authorisation endpoint (which "consents" at once and redirects back with a code), the token
// endpoint (authorization_code grant, client credentials in the form body) and the user-info
// endpoint (bearer token). Point OAUTH_GOOGLE_AUTH_URL, OAUTH_GOOGLE_TOKEN_URL and
// OAUTH_GOOGLE_USERINFO_URL at AuthURL(), TokenURL() and UserInfoURL(); support/tls_front.h puts it
// behind HTTPS with a test certificate, as google_tls_test does.
//
//   testsupport::GoogleStandIn google({.id = "cid", .secret = "csecret", .redirectURL = callback});
//   google.Consent(testsupport::GoogleProfile{.id = "g-1", .email = "a@b.test", .verifiedEmail = true});
//   ... the browser follows /google to AuthURL(), which redirects to the callback with a code ...

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace web {
class App;
}

namespace testsupport {

// A user-info reply as Google's /oauth2/v2/userinfo gives it.
struct GoogleProfile {
  std::string id;
  std::string email;
  bool verifiedEmail = false;
  std::string name;
  std::string givenName;
  std::string familyName;
  std::string picture;

  std::string ToJSON() const;
};

class GoogleStandIn {
 public:
  // The registered OAuth client.
  struct Client {
    std::string id;
    std::string secret;
    std::string redirectURL;
  };

  explicit GoogleStandIn(Client client);
  ~GoogleStandIn();
  GoogleStandIn(const GoogleStandIn&) = delete;
  GoogleStandIn& operator=(const GoogleStandIn&) = delete;

  int Port() const { return port_; }
  std::string AuthURL() const;
  std::string TokenURL() const;
  std::string UserInfoURL() const;

  // What the next authorisation request does: approve as `profile` (its user-info reply is the
  // profile), or, with nullopt, send the user back with error=access_denied and no code.
  void Consent(std::optional<GoogleProfile> profile);
  // Approve, and answer the user-info request of that sign-in with exactly this reply.
  void ConsentWithUserInfo(int status, std::string body);

  struct TokenCall {
    std::string contentType;
    std::string authorization;  // the Authorization header, if the client sent one
    std::map<std::string, std::string> form;
    int status = 0;  // what the stand-in answered
  };
  std::vector<TokenCall> TokenCalls() const;
  // The Authorization headers of the user-info requests, in order.
  std::vector<std::string> UserInfoAuthorizations() const;

 private:
  struct UserInfoReply {
    int status = 200;
    std::string body;
  };
  struct Grant {
    UserInfoReply reply;
    bool used = false;
  };

  std::unique_ptr<web::App> app_;
  std::thread thread_;
  int port_ = 0;
  Client client_;

  mutable std::mutex mutex_;
  std::optional<UserInfoReply> consent_;
  std::map<std::string, Grant> codes_;           // code -> grant
  std::map<std::string, UserInfoReply> tokens_;  // access token -> reply
  std::vector<TokenCall> tokenCalls_;
  std::vector<std::string> userInfoAuthorizations_;
  int counter_ = 0;
};

// A Google that has stopped answering: it accepts every connection and reads the request, but
// never replies, so a caller learns nothing until its own time limit ends the call. Point
// OAUTH_GOOGLE_TOKEN_URL at TokenURL().
class SilentGoogle {
 public:
  SilentGoogle();
  // Closes every connection still open.
  ~SilentGoogle();
  SilentGoogle(const SilentGoogle&) = delete;
  SilentGoogle& operator=(const SilentGoogle&) = delete;

  std::string TokenURL() const;
  // Connections still open whose request head has arrived: calls that wait for an answer.
  int Waiting() const { return waiting_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> waiting_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testsupport
