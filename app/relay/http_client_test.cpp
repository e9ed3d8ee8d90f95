// The shared HTTP client on its own: what the relay client does not show (reason phrases,
// redirects, https-only, TLS trust from the environment).
#include "app/relay/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fake_relay_server.h"
#include "tests/support/temp_folder.h"

namespace lockwell::relay_client {
namespace {

using testing::Canned;
using testing::FakeServer;

// A plain GET with no headers and no body.
HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, "", false}; }

// A 410 is returned as a response and not as a TransportError, with the reason taken from the
// status line.
TEST(HttpClient, NonSuccessStatusIsAResponseWithItsReason) {
  FakeServer server;
  server.answer("/gone", {410, R"({"error":"gone"})"});
  auto response = HttpClient::shared().send(get(server.base_url() + "/gone"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 410);
  EXPECT_EQ(response->reason, "Gone");
  EXPECT_EQ(response->body, R"({"error":"gone"})");
  EXPECT_FALSE(response->body_too_large);
}

// Checks the boundary: a 4-byte body fits max_body 4 exactly, while max_body 3 still yields status
// 200 with body_too_large.
TEST(HttpClient, BodyLimitIsExact) {
  FakeServer server;
  server.answer("/four", {200, "abcd", "text/plain"});
  const HttpLimits four{.max_body = 4};
  const HttpLimits three{.max_body = 3};
  auto fits = HttpClient::shared().send(get(server.base_url() + "/four"), four);
  auto over = HttpClient::shared().send(get(server.base_url() + "/four"), three);
  ASSERT_TRUE(fits);
  ASSERT_TRUE(over);
  EXPECT_EQ(fits->body, "abcd");
  EXPECT_FALSE(fits->body_too_large);
  EXPECT_EQ(over->status, 200);
  EXPECT_TRUE(over->body_too_large);
  EXPECT_LE(over->body.size(), 3u);
}

// The GET produces two requests, to /old and /new. The DELETE produces one and gets the 302 back.
TEST(HttpClient, OnlyGetFollowsRedirects) {
  FakeServer server;
  server.answer("/old", {302, "", "", {{"Location", "/new"}}});
  server.answer("/new", {200, "here"});
  auto followed = HttpClient::shared().send(get(server.base_url() + "/old"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");

  // A DELETE that carries a JSON body, the case where following a redirect would resend it.
  HttpRequest del{
      "DELETE", server.base_url() + "/old", {{"Content-Type", "application/json"}}, "{}", true};
  auto kept = HttpClient::shared().send(del);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  const auto requests = server.requests();
  // Three requests show that the DELETE was not repeated against /new.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].path, "/old");
}

// https_only rejects the http scheme before connecting. This is a transport error, not an invalid
// request, and the server records nothing.
TEST(HttpClient, HttpsOnlyRefusesPlainHttp) {
  FakeServer server;
  server.answer("/m", {200, "{}"});
  auto refused = HttpClient::shared().send(get(server.base_url() + "/m"), {.https_only = true});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().request_invalid);
  EXPECT_TRUE(server.requests().empty());
}

// Each case fails before anything is sent: unparsable URL, space in the path, CRLF in a header
// value, and a space in a header name.
TEST(HttpClient, MalformedRequestsAreNotSent) {
  const HttpRequest cases[] = {
      get("not a url"),
      get("http://127.0.0.1:1/a b"),
      HttpRequest{"GET", "http://127.0.0.1:1/", {{"X-A", "1\r\nX-B: 2"}}, "", false},
      HttpRequest{"GET", "http://127.0.0.1:1/", {{"Bad Name", "1"}}, "", false},
  };
  for (const auto& request : cases) {
    auto result = HttpClient::shared().send(request);
    ASSERT_FALSE(result) << request.url;
    EXPECT_TRUE(result.error().request_invalid) << result.error().description;
  }
}

// A TLS server with a certificate of a throwaway CA: trusted only through CURL_CA_BUNDLE or
// SSL_CERT_FILE, as with the curl tool.
class TlsTrust : public ::testing::Test {
 protected:
  // Uses the openssl command to create a self-signed P-256 certificate valid for 127.0.0.1. The
  // variables are cleared so the environment of an earlier run cannot change the outcome.
  void SetUp() override {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + cert() + "' >/dev/null 2>&1";
    // Fails the fixture when openssl is missing or exits non-zero.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override {
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("SSL_CERT_FILE");
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

  // Declared before dir_, so dir_'s initialiser can read its path.
  test::TempFolder folder_{"tls"};
  const std::filesystem::path dir_ = folder_.path();
};

// Without a variable, verification fails. Each variable alone then makes the certificate trusted.
// This works because the CA bundle is read from the environment on every send.
TEST_F(TlsTrust, CaBundleComesFromTheEnvironment) {
  httplib::SSLServer server(cert().c_str(), key().c_str());
  ASSERT_TRUE(server.is_valid());
  server.set_keep_alive_timeout(1);
  server.Get("/m", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  // An OS-chosen port avoids clashes between concurrent test runs.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/m";

  EXPECT_FALSE(HttpClient::shared().send(get(url), {.https_only = true}));
  // Each variable is unset after its turn, so the second iteration tests SSL_CERT_FILE alone.
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    ::setenv(variable, cert().c_str(), 1);
    auto trusted = HttpClient::shared().send(get(url), {.https_only = true});
    ASSERT_TRUE(trusted) << variable << ": " << trusted.error().description;
    EXPECT_EQ(trusted->body, "{}");
    ::unsetenv(variable);
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace lockwell::relay_client
