#include "app/serve/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/serve/assets.h"
#include "app/serve/serve_http.h"

namespace lockwell::shell {
namespace {

// Counts what reaches the dispatcher, so a refused request can be shown to reach nothing.
struct Fixture : ::testing::Test {
  // Atomic because dispatch runs on the command thread while the test thread reads it.
  std::atomic<int> dispatched{0};
  std::unique_ptr<ServeServer> server;

  void SetUp() override {
    Backend b;
    // Any other name gives nullopt, which serve_call answers with 404 and the not_found text.
    b.runs_on = [](std::string_view name) -> std::optional<commands::RunsOn> {
      if (name == "status" || name == "fail") return commands::RunsOn::kInline;
      return std::nullopt;
    };
    b.dispatch = [this](std::string_view name,
                        const nlohmann::json& args) -> commands::CommandResult {
      ++dispatched;
      if (name == "fail") return std::unexpected("Relay said no: \"quoted\" <b>text</b>.");
      // Echoing args shows that the parsed body reached dispatch as sent.
      return nlohmann::ordered_json{{"ready", false}, {"echo", args}};
    };
    // Port 0 lets the system choose; tests take the real port from server->port().
    auto started = ServeServer::start(std::move(b), 0);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  // The Host value that raw requests must send to pass host_allowed.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  httplib::Result post(const std::string& path, httplib::Headers headers,
                       const std::string& body = "{}") {
    // A fresh client per call, so each post opens its own connection.
    httplib::Client client("127.0.0.1", server->port());
    return client.Post(path.c_str(), headers, body, "application/json");
  }
};

TEST_F(Fixture, UrlIsLoopbackWithTheTokenInTheFragment) {
  const std::string url = server->url();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(server->port()) + "/#" +
                     std::string(server->token()));
  EXPECT_EQ(server->token().size(), 64u);
}

TEST_F(Fixture, ListensOnLoopbackOnly) {
  // The kernel's table of TCP sockets: the listening one for our port must be bound to
  // 127.0.0.1 (0100007F), never to 0.0.0.0.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, local_address;
  char port_hex[8];
  // /proc/net/tcp shows ports as four uppercase hex digits; port 8080 appears as "1F90".
  std::snprintf(port_hex, sizeof port_hex, "%04X", server->port());
  int listening = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is a listening socket in that table.
    if (state == "0A" && local.ends_with(std::string(":") + port_hex)) {
      ++listening;
      EXPECT_EQ(local, std::string("0100007F:") + port_hex);
    }
  }
  // Exactly one listener holds the port, and the tcp6 scan then shows no IPv6 socket on it.
  EXPECT_EQ(listening, 1);
  std::ifstream tcp6("/proc/net/tcp6");
  while (std::getline(tcp6, line))
    EXPECT_EQ(line.find(std::string(":") + port_hex + " "), std::string::npos) << line;
}

TEST_F(Fixture, RequestsWithoutTokenOrFromElsewhereAreRefused) {
  const std::string token(server->token());
  std::string wrong = token;
  // Changes one character while keeping the length at 64, so only the content comparison can
  // reject it.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(server->port());
  const struct {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 403},
      {"empty token", {{"X-Lockwell-Token", ""}}, 403},
      {"wrong token", {{"X-Lockwell-Token", wrong}}, 403},
      {"token prefix", {{"X-Lockwell-Token", token.substr(0, 63)}}, 403},
      {"foreign host", {{"X-Lockwell-Token", token}, {"Host", "evil.example:" + port}}, 403},
      {"rebinding host without port", {{"X-Lockwell-Token", token}, {"Host", "127.0.0.1"}}, 403},
      {"other port", {{"X-Lockwell-Token", token}, {"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", {{"X-Lockwell-Token", token}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"X-Lockwell-Token", token}, {"Origin", "null"}}, 403},
      {"https origin", {{"X-Lockwell-Token", token}, {"Origin", "https://127.0.0.1:" + port}}, 403},
      {"own origin", {{"X-Lockwell-Token", token}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"localhost",
       {{"X-Lockwell-Token", token},
        {"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port}},
       200},
      {"no origin (not a browser)", {{"X-Lockwell-Token", token}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = dispatched;
    auto res = post("/ipc/status", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A difference of 1 for each 200 and 0 for each refusal shows that the checks run before any
    // command is dispatched.
    EXPECT_EQ(dispatched - before, c.status == 200 ? 1 : 0);
  }
  // Assets also answer only to this listener's own name.
  httplib::Client client("127.0.0.1", server->port());
  // GET passes through the same Host check before any asset is chosen.
  auto rebound = client.Get("/", {{"Host", "attacker.example:" + port}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(Fixture, CommandsAnswerJsonAndFailuresAsText) {
  const httplib::Headers auth{{"X-Lockwell-Token", std::string(server->token())}};
  auto ok = post("/ipc/status", auth, R"({"projectId":"p1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  // Compared as an exact string because ordered_json keeps "ready" before "echo" when dumped.
  EXPECT_EQ(ok->body, R"({"ready":false,"echo":{"projectId":"p1"}})");

  // "nope" is unknown to runs_on, so it gets 404. "host%3Aclipboard_write" decodes to a host call
  // this host does not serve, also 404. "[1,2]" parses but is not an object, and "{nope" does not
  // parse; both get 400.
  const struct {
    const char* path;
    const char* body;
    int status;
    const char* text;
  } cases[] = {
      {"/ipc/fail", "{}", 422, "Relay said no: \"quoted\" <b>text</b>."},
      {"/ipc/nope", "{}", 404, "Command nope not found"},
      {"/ipc/host%3Aclipboard_write", "{}", 404, "Command host:clipboard_write not found"},
      {"/ipc/host:open_dialog", "{}", 422, "This host has no native dialogs."},
      {"/ipc/status", "[1,2]", 400, "The arguments must be a JSON object."},
      {"/ipc/status", "{nope", 400, "The arguments must be a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = post(c.path, auth, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The failure text, quotes and markup included, comes back byte for byte as the text/plain
    // body.
    EXPECT_EQ(res->body, c.text);
  }
  auto info = post("/ipc/host:info", auth);
  ASSERT_TRUE(info);
  // host:info is answered by the host itself; native_dialogs is false because this host has no
  // native dialogs.
  EXPECT_EQ(nlohmann::json::parse(info->body).at("native_dialogs"), false);
}

TEST_F(Fixture, AssetsAreServedWithTheContentPolicy) {
  httplib::Client client("127.0.0.1", server->port());
  // Includes a query and an unknown path. Both still answer 200, because asset_for_path falls back
  // to index.html for other paths.
  for (const char* path :
       {"/", "/index.html", "/app.js?v=1", "/fonts/SpaceMono-700.woff2", "/no/such/page"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kContentPolicy);
    const Asset& asset = asset_for_path(path);
    EXPECT_EQ(res->get_header_value("Content-Type"), asset.mime);
    EXPECT_EQ(res->body,
              std::string(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()));
  }
}

// A raw TCP connection to the server, for clients that misbehave.
struct RawClient {
  // SOCK_CLOEXEC keeps the test's own sockets out of any child.
  explicit RawClient(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // MSG_NOSIGNAL makes a send on a connection the server closed fail instead of raising SIGPIPE.
  bool send(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has closed the connection (or answered): something or an end to read.
  bool closed_by_server() const {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only samples the current state. Readable means the server sent bytes or
    // closed.
    return ::poll(&p, 1, 0) > 0;
  }
  std::string receive_some(int wait_ms) const {
    pollfd p{fd, POLLIN, 0};
    // Returns empty on timeout, error or end of file.
    if (::poll(&p, 1, wait_ms) <= 0) return {};
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  int fd;
  bool connected = false;
};

TEST_F(Fixture, TricklingClientsNeitherHoldUpOthersNorStayForever) {
  const std::string token(server->token());
  const std::string head =
      "POST /ipc/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Lockwell-Token: ";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(slow.back()->connected);
    ASSERT_TRUE(slow.back()->send(head));
  }
  // Each slow client sends one more byte of its header every 200 ms while the test runs.
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      // The result is ignored because the server may already have closed some of these
      // connections.
      for (auto& client : slow) (void)client->send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // A well-behaved client is answered meanwhile, several times over fresh connections.
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", server->port());
    // The request fails only if no answer arrives within 20 s.
    client.set_read_timeout(std::chrono::seconds(20));
    auto res = client.Post("/ipc/status", {{"X-Lockwell-Token", token}}, "{}", "application/json");
    ASSERT_TRUE(res) << "a request waited behind trickling clients";
    EXPECT_EQ(res->status, 200);
  }

  // A header that never ends is cut off: every slow connection is closed by the server in the
  // end (the test gives up after a minute), though each kept sending.
  for (int i = 0; i < 300; ++i) {
    bool all = true;
    for (auto& client : slow) all = all && client->closed_by_server();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  trickling = false;
  trickler.join();
  // Checked after trickling stops. Each connection was closed although bytes kept arriving, so
  // trickling did not extend kRequestSeconds.
  for (auto& client : slow) EXPECT_TRUE(client->closed_by_server());
}

TEST_F(Fixture, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  std::vector<std::unique_ptr<RawClient>> held;
  // Fills all kMaxConnections slots, each with an unfinished request line so none is answered and
  // closed.
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(held.back()->connected);
    ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n"));
  }
  RawClient extra(server->port());
  ASSERT_TRUE(extra.connected);
  // One connection over the cap must get "HTTP/1.1 503 " at once; the 20 s wait only bounds the
  // test.
  EXPECT_TRUE(extra.receive_some(20000).starts_with("HTTP/1.1 503 "))
      << "the extra connection was queued";
  // Destroying the clients closes their sockets. The loop below allows 50 tries of 100 ms for the
  // server to notice and accept again.
  held.clear();
  // Once they are gone, connections are served again.
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(std::chrono::seconds(20));
  for (int i = 0; i < 50; ++i) {
    auto res = client.Get("/");
    if (res && res->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "the server did not serve again after the held connections closed";
}

// The inodes of the TCP sockets whose local port is `port` (listening and accepted ones).
std::set<std::string> socket_inodes_on_port(int port) {
  std::set<std::string> inodes;
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line is the column heading.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth whitespace-separated column of each entry.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // Matches on the local port, which covers the listener and the server side of accepted
    // connections. The client's own socket has an ephemeral local port, so it is not included.
    if (local.ends_with(suffix)) inodes.insert(inode);
  }
  return inodes;
}

TEST_F(Fixture, ListenerAndAcceptedConnectionsAreCloseOnExec) {
  // A kept-alive connection that has been answered: its server side is open in this process.
  httplib::Client client("127.0.0.1", server->port());
  // Keep-alive leaves the server's accepted socket open after the answer, so there is one to
  // inspect.
  client.set_keep_alive(true);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  const auto inodes = socket_inodes_on_port(server->port());
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[")) continue;
    // Socket links read "socket:[inode]"; substr(8, size - 9) strips "socket:[" and the closing
    // "]".
    if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // fdinfo lists "key value" pairs; the loop stops on the flags entry.
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    // fdinfo prints flags in octal, hence base 8.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u)
        << "descriptor " << entry.path().filename();
    ++checked;
  }
  // Two descriptors: the listener and the one accepted connection.
  EXPECT_EQ(checked, 2) << "the listener and the accepted connection";
}

// After a restart the new process serves the listener the old one handed over, with the old
// token: the open page goes on at the same address. The socket arrives as exec leaves it
// (blocking, inheritable); it is served without blocking and made close-on-exec again.
TEST(ServeHandoff, ServesTheListenerHandedOverWithItsToken) {
  // Created without SOCK_CLOEXEC, so it is inheritable as exec would leave it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Backlog 1, as a previous process might have used; start raises it to SOMAXCONN for a
  // hand-over.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  // 64 characters, the length token_matches needs to compare the header against it.
  const std::string token(64, 'c');

  Backend b;
  b.runs_on = [](std::string_view) -> std::optional<commands::RunsOn> {
    return commands::RunsOn::kInline;
  };
  b.dispatch = [](std::string_view, const nlohmann::json&) -> commands::CommandResult {
    return nlohmann::ordered_json{{"ready", true}};
  };
  auto started = ServeServer::start(std::move(b), 0, Handoff{fd, core::SecretString(token)});
  ASSERT_TRUE(started) << started.error();
  // The port is the handed-over socket's, even though start was given 0, so no new socket was
  // bound.
  EXPECT_EQ((*started)->port(), port);
  EXPECT_EQ((*started)->token(), token);
  // Close-on-exec after start, although the socket was created without it.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  // Three fresh connections, each accepted on the adopted listener and answered with the old
  // token.
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(10));
    auto res = client.Post("/ipc/status", {{"X-Lockwell-Token", token}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ready":true})");
  }
}

}  // namespace
}  // namespace lockwell::shell
