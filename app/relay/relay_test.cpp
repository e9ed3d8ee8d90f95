// The relay client against a fake HTTP server: the reply shapes a correct relay never sends,
// the exact requests it writes, and the failures raised on this side.
#include "app/relay/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_relay_server.h"

namespace lockwell::relay_client {
namespace {

using testing::Canned;
using testing::FakeServer;

// 10 × 1024 × 1024 bytes. The cases below show that a body of exactly this size parses, while one
// byte more reads as unreadable.
constexpr std::size_t kMaxBody = 10'485'760;
// The body finish() puts in place of one it cannot read, written as dump() prints it. It is
// compared both as a 2xx reply and as an error's body.
constexpr char kUnreadable[] = R"({"message":"relay sent an unreadable response"})";

// The fixed token "tok-123" is what MethodsHeadersAndBodies expects back as "Bearer tok-123".
Relay signed_in(const std::string& base, HttpLimits limits = {}) {
  return Relay(base, core::SecretString("tok-123"), limits);
}

// A JSON string whose whole text is exactly `size` bytes.
std::string json_string_of_size(std::size_t size) {
  // Two of the bytes are the quotes: size 5 gives "aaa" in quotes. Size must be at least 2.
  return "\"" + std::string(size - 2, 'a') + "\"";
}

// success decides whether value is compared with the reply itself or with error().body.
struct ReplyCase {
  const char* name;
  Canned reply;
  bool success;
  std::string code;     // when !success
  std::string message;  // when !success
  std::string value;    // the reply (success) or the error's body, as compact JSON
};

// The cases show that an unreadable body on a 2xx status is still a success, whose reply is the
// kUnreadable object. On other statuses the error takes the code "http_error" and the message from
// that object. A non-string or empty "error" or "message" falls back separately: "409 message not
// a string" keeps "email_taken" but gets "relay returned 409".
TEST(RelayFinish, ReplyShapes) {
  // Built once because it is 10 MiB. A JSON string dumps to its own text, so big serves as both
  // the canned body and the expected reply.
  const std::string big = json_string_of_size(kMaxBody);
  const ReplyCase cases[] = {
      {"200 empty body", {200, ""}, true, "", "", kUnreadable},
      {"200 value then blanks", {200, "{\"a\":1} \n\t"}, true, "", "", R"({"a":1})"},
      {"200 value then garbage", {200, "{\"a\":1} x"}, true, "", "", kUnreadable},
      {"200 array", {200, "[1,2]"}, true, "", "", "[1,2]"},
      {"200 member order kept", {200, R"({"z":1,"a":2})"}, true, "", "", R"({"z":1,"a":2})"},
      {"404 error and message",
       {404, R"({"error":"not_found","message":"No such project.","extra":[1]})"},
       false,
       "not_found",
       "No such project.",
       R"({"error":"not_found","message":"No such project.","extra":[1]})"},
      {"500 numeric error, no message",
       {500, R"({"error":42})"},
       false,
       "http_error",
       "relay returned 500",
       R"({"error":42})"},
      {"403 html page",
       {403, "<html><body>Forbidden</body></html>", "text/html"},
       false,
       "http_error",
       "relay sent an unreadable response",
       kUnreadable},
      {"502 empty body",
       {502, ""},
       false,
       "http_error",
       "relay sent an unreadable response",
       kUnreadable},
      {"409 message not a string",
       {409, R"({"error":"email_taken","message":7})"},
       false,
       "email_taken",
       "relay returned 409",
       R"({"error":"email_taken","message":7})"},
      {"404 empty error and message",
       {404, R"({"error":"","message":""})"},
       false,
       "http_error",
       "relay returned 404",
       R"({"error":"","message":""})"},
      {"400 array body", {400, "[]"}, false, "http_error", "relay returned 400", "[]"},
      {"200 body of exactly 10 MiB", {200, big}, true, "", "", big},
      {"200 body of 10 MiB + 1",
       {200, json_string_of_size(kMaxBody + 1)},
       true,
       "",
       "",
       kUnreadable},
      {"500 body of 10 MiB + 1",
       {500, json_string_of_size(kMaxBody + 1)},
       false,
       "http_error",
       "relay sent an unreadable response",
       kUnreadable},
  };
  FakeServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round answers "/case" with the current case's reply before making the call.
    server.answer("/case", c.reply);
    auto result = signed_in(server.base_url()).get("/case");
    // ASSERT, so a wrong outcome stops before `*result` or `error()` is read on the wrong side of
    // the expected.
    ASSERT_EQ(result.has_value(), c.success);
    if (c.success) {
      EXPECT_EQ(result->dump(), c.value);
    } else {
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().body.dump(), c.value);
    }
  }
}

// Members are given as zeta before alpha, and b before a. Every level must go out in ascending
// name order, with "é" sent as raw UTF-8 rather than escaped.
TEST(RelayRequests, MethodsHeadersAndBodies) {
  FakeServer server;
  server.answer("/p", {200, "{}"});
  const Relay relay = signed_in(server.base_url());
  const nlohmann::json body = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", "é"}}}};
  ASSERT_TRUE(relay.get("/p"));
  ASSERT_TRUE(relay.post("/p", body));
  ASSERT_TRUE(relay.put("/p", body));
  ASSERT_TRUE(relay.patch("/p", body));
  ASSERT_TRUE(relay.delete_with_body("/p", nlohmann::json::object()));

  const auto requests = server.requests();
  // One request per call, in call order, so requests[i] lines up with expected[i].
  ASSERT_EQ(requests.size(), 5u);
  // POST and PUT carry "charset=utf-8" while PATCH and DELETE carry plain "application/json". A
  // bodyless GET sends no Content-Type at all.
  struct Expected {
    const char* method;
    const char* content_type;  // "" = no header
    std::string body;
  } expected[] = {
      {"GET", "", ""},
      {"POST", "application/json; charset=utf-8", R"({"alpha":{"a":"é","b":2},"zeta":1})"},
      {"PUT", "application/json; charset=utf-8", R"({"alpha":{"a":"é","b":2},"zeta":1})"},
      {"PATCH", "application/json", R"({"alpha":{"a":"é","b":2},"zeta":1})"},
      {"DELETE", "application/json", "{}"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].method);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].path, "/p");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-123");
    // Presence is checked apart from the value at 252, so an empty Content-Type header that is
    // present still fails for GET.
    EXPECT_EQ(requests[i].has_header("Content-Type"), *expected[i].content_type != '\0');
    EXPECT_EQ(requests[i].header("Content-Type"), expected[i].content_type);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_FALSE(requests[i].has_header("Expect"));
  }
}

// "", "/" and "///" must all reduce to the server's base. The check at 266 makes sure none of them
// produced "//projects".
TEST(RelayRequests, TrailingSlashesOfTheBaseAreDropped) {
  FakeServer server;
  server.answer("/projects", {200, R"({"projects":[]})"});
  for (const std::string suffix : {"", "/", "///"}) {
    const Relay relay = signed_in(server.base_url() + suffix);
    EXPECT_EQ(relay.base_url(), server.base_url());
    EXPECT_TRUE(relay.get("/projects")) << suffix;
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/projects");
  // A base made only of slashes becomes empty.
  EXPECT_EQ(Relay("///", std::nullopt).base_url(), "");
}

TEST(RelayRequests, PathAndQueryAreAppendedUnchanged) {
  FakeServer server;
  server.answer("/people/lookup", {200, "{}"});
  // %2B and %40 must reach the server as written, neither decoded nor encoded again.
  ASSERT_TRUE(signed_in(server.base_url()).get("/people/lookup?email=A%2Bb%40x.io"));
  EXPECT_EQ(server.requests().at(0).target, "/people/lookup?email=A%2Bb%40x.io");
}

TEST(RelayRequests, WithoutTokenNothingIsSent) {
  FakeServer server;
  const Relay relay(server.base_url(), std::nullopt);
  const nlohmann::json body = nlohmann::json::object();
  // All five calls run while the list is being built, before the loop looks at any result.
  for (const auto& result : {relay.get("/p"), relay.post("/p", body), relay.put("/p", body),
                             relay.patch("/p", body), relay.delete_with_body("/p", body)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "no_token");
    EXPECT_EQ(result.error().message, "not signed in on this Mac");
    EXPECT_TRUE(result.error().body.is_null());
  }
  // This proves that nothing was sent, not just that an error came back.
  EXPECT_TRUE(server.requests().empty());
}

TEST(RelayRequests, UnreachableWhenRefusedOrSilent) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";
  testing::SilentServer silent;
  // The 300 ms total keeps the case that gets no answer short.
  const HttpLimits quick{.connect_timeout_ms = 2'000, .total_timeout_ms = 300};
  for (const std::string& base : {refused, silent.base_url()}) {
    SCOPED_TRACE(base);
    auto result = signed_in(base, quick).post("/projects", {{"name", "x"}});
    ASSERT_FALSE(result);
    std::string trimmed = base;
    if (trimmed.ends_with('/')) trimmed.pop_back();
    EXPECT_EQ(result.error().code, "unreachable");
    EXPECT_EQ(result.error().message,
              "Can't reach the relay at " + trimmed + ".\n\nStart it with:  lockwell-relay");
    EXPECT_TRUE(result.error().body.is_null());
  }
}

// The same fault shows up differently by method. A bad token or a blank in the path is
// "bad_request" for patch and delete_with_body, but "unreachable" for get and put. Invalid UTF-8
// ("\xff\xfe") cannot be dumped as JSON, so post refuses it as "bad_request".
TEST(RelayRequests, RequestsThatCannotBeAssembled) {
  FakeServer server;
  const nlohmann::json body = nlohmann::json::object();
  // A token with a line break would smuggle a header; a blank is not allowed in a URL.
  const Relay bad_token(server.base_url(), core::SecretString("tok\r\nX-Evil: 1"));
  const Relay good = signed_in(server.base_url());
  struct Case {
    const char* name;
    // Each result is computed while the array is initialised, so every call is made before the
    // checks.
    RelayResult<RelayReply> result;
    const char* code;
  } cases[] = {
      {"patch, bad token", bad_token.patch("/p", body), "bad_request"},
      {"delete, bad token", bad_token.delete_with_body("/p", body), "bad_request"},
      {"delete, blank in path", good.delete_with_body("/a b", body), "bad_request"},
      {"get, bad token", bad_token.get("/p"), "unreachable"},
      {"put, blank in path", good.put("/a b", body), "unreachable"},
      {"post, not JSON text", good.post("/p", {{"name", std::string("\xff\xfe")}}), "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().code, c.code);
    EXPECT_FALSE(c.result.error().message.empty());
  }
  // None of the six calls, whatever its code, reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(RelayRequests, ConnectionsAreReusedAndSharedAcrossThreads) {
  FakeServer server;
  server.answer("/p", {200, "{}"});
  const Relay relay = signed_in(server.base_url());
  ASSERT_TRUE(relay.get("/p"));
  // A second Relay with another token is used on purpose. An equal remote_port at 342 then shows
  // that both went over one connection from the shared HttpClient.
  ASSERT_TRUE(Relay(server.base_url(), core::SecretString("other")).get("/p"));
  const auto sequential = server.requests();
  EXPECT_EQ(sequential.at(0).remote_port, sequential.at(1).remote_port);

  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  // Four threads each make ten calls on one const Relay. All 40 must succeed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // `has_value()` adds 1 or 0 to the atomic count.
      for (int i = 0; i < 10; ++i) ok += relay.get("/p").has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

// The base's trailing "/" must still yield the target "/people". Status 201 counts as success. The
// "extra" member is ignored, and the absent public_key comes back as nullopt.
TEST(RelayRegister, SendsNoTokenAndDecodesTheReply) {
  FakeServer server;
  server.answer("/people", {201, R"({"person":{"id":"p1","email":"Ann@X.io","extra":1},)"
                                 R"("token":"secret-token"})"});
  auto result = register_person(server.base_url() + "/", "Ann@X.io", "age1xyz");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->person.id, "p1");
  EXPECT_EQ(result->person.email, "Ann@X.io");
  EXPECT_FALSE(result->person.public_key);
  EXPECT_EQ(result->token.view(), "secret-token");

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/people");
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
  // Members are in name order: email, then public_key.
  EXPECT_EQ(request.body, R"({"email":"Ann@X.io","public_key":"age1xyz"})");
}

// "empty body" fails as bad_response, not as an HTTP error. On a 200, finish() yields the
// kUnreadable object, which has no "person". The 409 case's code and message pass through
// unchanged.
TEST(RelayRegister, MalformedRepliesAndRefusals) {
  struct Case {
    const char* name;
    Canned reply;
    const char* code;
    const char* message;  // nullptr: any non-empty text
  } cases[] = {
      {"no token",
       {200, R"({"person":{"id":"p1","email":"a@x.io"}})"},
       "bad_response",
       "relay returned no token"},
      {"numeric token",
       {200, R"({"person":{"id":"p1","email":"a@x.io"},"token":5})"},
       "bad_response",
       "relay returned no token"},
      {"person without id",
       {200, R"({"person":{"email":"a@x.io"},"token":"t"})"},
       "bad_response",
       nullptr},
      {"no person", {200, R"({"token":"t"})"}, "bad_response", nullptr},
      {"public key not text",
       {200, R"({"person":{"id":"p","email":"a@x.io","public_key":1},"token":"t"})"},
       "bad_response",
       nullptr},
      {"empty body", {200, ""}, "bad_response", nullptr},
      {"email taken",
       {409, R"({"error":"email_taken","message":"Taken."})"},
       "email_taken",
       "Taken."},
  };
  FakeServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer("/people", c.reply);
    auto result = register_person(server.base_url(), "a@x.io", "age1xyz");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    // nullptr only requires a non-empty message.
    if (c.message) {
      EXPECT_EQ(result.error().message, c.message);
    } else {
      EXPECT_FALSE(result.error().message.empty());
    }
  }

  // This base has no trailing slash, unlike the one used in UnreachableWhenRefusedOrSilent.
  auto refused = register_person("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                 "a@x.io", "age1xyz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unreachable");
}

}  // namespace
}  // namespace lockwell::relay_client
