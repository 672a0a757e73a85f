// The server's calls to Google over HTTPS, as in production: the token and user-info endpoints
// behind TLS with a test CA that the server is told to trust (SSL_CERT_FILE). A certificate from
// another CA, or one of the trusted CA for another name, is refused: the sign-in fails as a
// refused code exchange does, and no code reaches the token endpoint.

#include "utils/i18n/i18n.h"

#include "support/auth_server.h"
#include "support/eventually.h"
#include "support/google_stand_in.h"
#include "support/http_client.h"
#include "support/test_pki.h"
#include "support/tls_front.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace {

using nlohmann::json;
using testsupport::HttpResponse;

class GoogleTLSTest : public testsupport::AuthStackSuite {
 protected:
  // The sign-in as a browser makes it through `server`, Google consenting at once.
  static HttpResponse SignIn(const testsupport::ExtraServer& server, const std::string& email) {
    testsupport::GoogleProfile profile;
    profile.id = "g-" + email;
    profile.email = email;
    profile.verifiedEmail = true;
    Stack().Google().Consent(profile);
    const auto start = server.Request("GET", "/api/v1/public/auth/google");
    const auto state = testsupport::FindSetCookie(start, "oauth_state");
    if (start.status != 303 || !state) return start;
    const auto consent = testsupport::Fetch(static_cast<std::uint16_t>(Stack().Google().Port()), "GET",
                                            testsupport::TargetOf(start.Header("Location")));
    if (!consent || consent->status != 302) return consent ? *consent : HttpResponse{};
    return server.Request("GET", testsupport::TargetOf(consent->Header("Location")),
                          {{"Cookie", "oauth_state=" + state->value}});
  }
};

TEST_F(GoogleTLSTest, TheCallsToGoogleTrustOnlyTheRightCertificate) {
  const auto trusted = testsupport::MakeTestPki({"localhost"}, {"127.0.0.1"});
  const auto untrusted = testsupport::MakeTestPki({"localhost"}, {"127.0.0.1"});
  const auto wrongName = testsupport::MakeTestPki({"accounts.other.test"}, {});
  // The wrong-name certificate's CA is trusted too, so only its name can fail.
  const testsupport::TempFile roots("roots.pem", trusted.ca.certPem + wrongName.ca.certPem);
  struct Case {
    const char* name;
    const testsupport::TestKeyPair& cert;
    bool signsIn;
  };
  const Case cases[] = {
      {"a certificate of the trusted CA for localhost", trusted.server, true},
      {"a certificate from an untrusted CA", untrusted.server, false},
      {"a trusted certificate for another name", wrongName.server, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TlsFront front(Stack().Google().Port(), c.cert);
    const std::string origin = "https://localhost:" + std::to_string(front.Port());
    testsupport::ExtraServer server(
        Stack(), {{"OAUTH_GOOGLE_TOKEN_URL", origin + testsupport::TargetOf(Stack().Google().TokenURL())},
                  {"OAUTH_GOOGLE_USERINFO_URL", origin + testsupport::TargetOf(Stack().Google().UserInfoURL())},
                  {"SSL_CERT_FILE", roots.Path()}});
    ASSERT_TRUE(server) << server.Failure();
    const std::size_t calls = Stack().Google().TokenCalls().size();
    const auto reply = SignIn(server, testsupport::UniqueEmail("tls-" + std::to_string(round++)));
    if (c.signsIn) {
      EXPECT_EQ(reply.status, 303) << reply.body;
      EXPECT_TRUE(testsupport::FindSetCookie(reply, "access_token"));
      EXPECT_EQ(Stack().Google().TokenCalls().size(), calls + 1);
      EXPECT_GE(front.Handshakes(), 2) << "the token and the user-info calls";
      continue;
    }
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false),
              json({{"error", utils::i18n::TForLang(1, "error.err_internal_server_error")}}));
    EXPECT_FALSE(testsupport::FindSetCookie(reply, "access_token"));
    EXPECT_EQ(Stack().Google().TokenCalls().size(), calls) << "a code went to an endpoint the server cannot trust";
    EXPECT_TRUE(testsupport::Eventually([&] {
      return server.Process().Stderr().find("Google OAuth callback error: failed to exchange code") !=
             std::string::npos;
    })) << server.Process().Stderr();
  }
}

}  // namespace
