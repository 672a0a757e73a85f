// One message end to end into a real SMTP server (Debian's aiosmtpd, run by Debian's own python3)
// that insists on STARTTLS and AUTH.

#include "service/emailService/service.h"
#include "support/command.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "support/test_pki.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Debian's interpreter, which sees Debian's python3-aiosmtpd (a version manager's python3 may be
// first on PATH and not see it).
const std::string kPython = "/usr/bin/python3";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string decodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

TEST(EmailAiosmtpd, ARealServerReceivesTheMessageOverStartTLSWithAuth) {
  const auto probe = testsupport::RunCommand({kPython, "-c", "import aiosmtpd"});
  if (probe.status != 0) FAIL() << "python3-aiosmtpd is missing (scripts/deps installs it): " << probe.output;

  const auto pki = testsupport::MakeTestPki({"localhost"}, {"127.0.0.1"});
  testsupport::TempFile ca("ca.pem", pki.ca.certPem);
  testsupport::TempFile cert("server.pem", pki.server.certPem);
  testsupport::TempFile key("server.key", pki.server.keyPem);
  setenv("SSL_CERT_FILE", ca.Path().c_str(), 1);

  testsupport::ServerProcess receiver({.binary = kPython,
                                       .args = {testsupport::SourceDir() + "/tests/tools/smtp_receiver.py",
                                                cert.Path(), key.Path(), "mailer", "pa ss:wörd", "received.jsonl"},
                                       .env = {},
                                       .workdir = ""});
  ASSERT_TRUE(receiver.WaitForStderr("LISTENING ")) << receiver.Stderr();
  const std::string err = receiver.Stderr();
  const int port = std::stoi(err.substr(err.find("LISTENING ") + 10));

  config::EmailConfig cfg;
  cfg.SMTPHost = "localhost";
  cfg.SMTPPort = port;
  cfg.SMTPUser = "mailer";
  cfg.SMTPPassword = "pa ss:wörd";
  cfg.FromEmail = "noreply@kelvra.test";
  cfg.FromName = "Velmora";
  cfg.AdminEmail = "admin@kelvra.test";
  cfg.Enabled = true;
  cfg.SMTPTimeout = std::chrono::seconds(30);
  const service::emailService::EmailService svc(cfg);
  const std::string body = "<p>Zażółć gęślą jaźń</p>\r\n.leading dot\r\n<p>end</p>";
  auto sent = svc.SendEmail("user@example.test", "Wiadomość testowa", body);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(sent) << sent.error().Text() << "\n" << receiver.Stderr();

  const std::string output = receiver.Workdir() + "/received.jsonl";
  std::string line;
  for (int i = 0; i < 200 && line.empty(); ++i) {
    line = readFile(output);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(line.empty()) << receiver.Stderr();
  const auto record = nlohmann::json::parse(line.substr(0, line.find('\n')));
  EXPECT_EQ(record.at("mail_from"), "noreply@kelvra.test");
  EXPECT_EQ(record.at("rcpt_tos"), nlohmann::json::array({"user@example.test"}));
  EXPECT_TRUE(record.at("tls").get<bool>());
  EXPECT_TRUE(record.at("authenticated").get<bool>());

  const std::string content = decodeBase64(record.at("content_b64").get<std::string>());
  const std::string headers = content.substr(0, content.find("\r\n\r\n") + 2);
  for (const char* h : {"From: Velmora <noreply@kelvra.test>\r\n", "To: user@example.test\r\n",
                        "Subject: Wiadomość testowa\r\n", "MIME-Version: 1.0\r\n",
                        "Content-Type: text/html; charset=utf-8\r\n"}) {
    EXPECT_NE(headers.find(h), std::string::npos) << h << "\n" << content;
  }
  EXPECT_EQ(content.substr(content.find("\r\n\r\n") + 4), body + "\r\n");
}

}  // namespace
