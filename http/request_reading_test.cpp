// Reading requests as RFC 9112 has them, through a connection and through read_request alike.

#include "http/request_reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "tests/support/http_server_testing.h"

namespace lockwell::http {
namespace {

using std::chrono::milliseconds;
using testing::Client;
using testing::Serving;

// Request targets, folded header lines and transfer codings as RFC 9112 has them, through a
// connection and through read_request (the fuzz target's way in) alike: an absolute-form
// target reaches the handler as its path (3.2.2, its host as Host); obs-fold is refused with
// 400 (5.2); a transfer coding other than chunked with 501 and one that leaves the body's end
// unknown with 400 (6.1, 6.3), before any body is read and without the handler.
TEST(HttpServer, ReadsTargetsFoldsAndTransferCodingsAsRfc9112Says) {
  std::atomic<int> handled{0};
  Settings settings;
  settings.max_connections_per_address = 0;
  Serving serving(
      [&](Request& r) {
        ++handled;
        return Response{200,
                        "text/plain",
                        {},
                        r.target + " host=" + std::string(r.header("host")) + " body=" + r.body};
      },
      settings);
  struct Case {
    std::string request;
    int status;
    std::string seen;  // for 200: what the handler saw
  };
  const std::string put = "PUT /x HTTP/1.1\r\nHost: t\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET /p/a%2Fb?q=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200, "/p/a%2Fb?q=1 host=t body="},
      {"GET http://relay.example/p/a%2Fb?q=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "/p/a%2Fb?q=1 host=relay.example body="},
      {"GET HTTPS://user@relay.example:8443 HTTP/1.1\r\nHost: other\r\n\r\n", 200,
       "/ host=relay.example:8443 body="},
      {"GET http://relay.example?q=1 HTTP/1.1\r\n\r\n", 200, "/?q=1 host=relay.example body="},
      {"GET /x HTTP/1.1\r\nHost: t\r\nX-Long: a\r\n b\r\n\r\n", 400, ""},
      {"GET /x HTTP/1.1\r\nHost: t\r\nX-Long: a\r\n\tb\r\n\r\n", 400, ""},
      {put + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 200, "/x host=t body=abc"},
      {put + "Transfer-Encoding: Chunked\r\n\r\n" + chunks, 200, "/x host=t body=abc"},
      {put + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, 501, ""},
      {put + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 501, ""},
      {put + "Transfer-Encoding: x-custom ,chunked\r\n\r\n" + chunks, 501, ""},
      {put + "Transfer-Encoding: gzip\r\n\r\n" + chunks, 400, ""},
      {put + "Transfer-Encoding: identity\r\n\r\n" + chunks, 400, ""},
      {put + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunks, 400, ""},
      {put + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunks, 400, ""},
      {put + "Transfer-Encoding: chunked;x=1\r\n\r\n" + chunks, 400, ""},
      {put + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunks, 400, ""},
      {put + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400, ""},
      {"PUT /x HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const int before = handled.load();
    Client client(serving.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.receive();
    EXPECT_EQ(answer.substr(0, 12).substr(9), std::to_string(c.status)) << answer;
    const ReadResult read = read_request(c.request, settings);
    if (c.status == 200) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.seen)) << answer;
      ASSERT_TRUE(read.request.has_value());
      EXPECT_EQ(read.request->target + " host=" + std::string(read.request->header("host")) +
                    " body=" + read.request->body,
                c.seen);
    } else {
      EXPECT_EQ(handled.load(), before);
      EXPECT_TRUE(client.closed_by_peer(milliseconds(3000)));
      ASSERT_TRUE(read.refusal.has_value());
      EXPECT_EQ(*read.refusal, c.status == 501 ? Refusal::kNotImplemented : Refusal::kBadRequest);
    }
  }
}

}  // namespace
}  // namespace lockwell::http
