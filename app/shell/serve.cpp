#include "app/shell/serve.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell/assets.h"
#include "app/shell/command_runner.h"
#include "app/shell/host_calls.h"
#include "app/shell/serve_guard.h"
#include "app/shell/serve_handoff.h"
#include "app/shell/serve_http.h"

namespace lockwell::shell {
namespace {

// 1 << 20 = 1,048,576 bytes caps each request body, which is where a call's arguments travel;
// httplib refuses larger payloads.
constexpr std::size_t kMaxArgumentsBytes = 1 << 20;

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace

// Owns everything the handlers touch. The route lambdas capture `this`, so State stays at one heap
// address for as long as the server runs.
struct ServeServer::State {
  State(Backend b, core::SecretString t)
      : backend(std::move(b)), runner(backend), token(std::move(t)) {}

  Backend backend;
  CommandRunner runner;
  core::SecretString token;  // set once at construction
  ServeHttp server;
  // Stays 0 until a bind or the handed-over socket yields a port; the Host and Origin checks
  // compare against it.
  int port = 0;
  std::thread listener;
  std::once_flag restart_once;
  std::thread restarter;  // started at most once, after restart_app has answered

  void route();
  void serve_asset(const httplib::Request& req, httplib::Response& res) const;
  void serve_call(const httplib::Request& req, httplib::Response& res);
};

void ServeServer::State::route() {
  server.set_payload_max_length(kMaxArgumentsBytes);
  // Runs before routing for every request, so assets and calls alike get 403 unless Host, and
  // Origin when it is sent, name this port. An absent Origin reaches origin_allowed as nullopt.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (!host_allowed(host, port) || !origin_allowed(origin, port)) {
      refuse(res, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
  server.Post("/ipc/(.+)", [this](const httplib::Request& req, httplib::Response& res) { serve_call(req, res); });
}

void ServeServer::State::serve_asset(const httplib::Request& req, httplib::Response& res) const {
  const Asset& asset = asset_for_path(req.path);
  res.set_header("Content-Security-Policy", std::string(kContentPolicy));
  res.set_content(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size(),
                  std::string(asset.mime).c_str());
}

void ServeServer::State::serve_call(const httplib::Request& req, httplib::Response& res) {
  if (!token_matches(req.get_header_value("X-Lockwell-Token"), token)) {
    refuse(res, 403, "Forbidden");
    return;
  }
  // The route's capture group: the text after /ipc/, so a POST to "/ipc/list" gives "list".
  const std::string name = req.matches[1];
  nlohmann::json args;
  // An empty body leaves args as JSON null. A non-empty body must parse to an object or null, so a
  // body of "[1]" or "3" is answered 400.
  if (!req.body.empty()) {
    args = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !(args.is_object() || args.is_null())) {
      refuse(res, 400, "The arguments must be a JSON object.");
      return;
    }
  }

  // host_info is answered here without the runner: this shell reports no native dialogs and no
  // dropped paths.
  if (name == kHostInfo) {
    res.set_content(R"({"shell":"browser","native_dialogs":false,"drop_paths":false})", "application/json");
    return;
  }
  if (name == kOpenDialog || name == kSaveDialog) return refuse(res, 422, kNoNativeDialogs);
  // Other host: names belong only to the desktop shell; they get 404, and so do names the backend
  // does not run.
  if (is_host_call(name) || !backend.runs_on(name)) return refuse(res, 404, not_found(name));

  // The handler thread blocks on the future until the runner's callback fills the promise.
  std::promise<commands::Answer> promise;
  auto answered = promise.get_future();
  runner.submit(name, std::move(args), [&promise](commands::Answer a) { promise.set_value(std::move(a)); });
  const commands::Answer answer = answered.get();
  // A failed answer is sent as 422 with its error text; a successful one is sent as its JSON.
  if (!answer) return refuse(res, 422, answer.error());
  res.set_content(answer->dump(), "application/json");

  // Both callbacks are optional members. A restart is considered only after a successful answer,
  // and only when both are set.
  if (backend.restart_requested && backend.restart && backend.restart_requested()) {
    // The answer is written after this handler returns; give it a moment to leave before the
    // process is replaced.
    std::call_once(restart_once, [this] {
      // call_once keeps a second restart request from assigning to a thread that is already
      // joinable, which would call std::terminate. The lambda holds its own copy of the restart
      // callback.
      restarter = std::thread([restart = backend.restart] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        restart();
      });
    });
  }
}

ServeServer::ServeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// stop() ends the listen loop so that the listener thread can be joined; after that, the
// destructor also waits for a pending restart thread.
ServeServer::~ServeServer() {
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
  if (state_->restarter.joinable()) state_->restarter.join();
}

std::expected<std::unique_ptr<ServeServer>, std::string> ServeServer::start(
    Backend backend, int port, std::optional<Handoff> handoff) {
  // A handed-over token keeps the URL of the open page valid; without one, make_token gives a
  // fresh token.
  auto state = std::make_unique<State>(std::move(backend),
                                       handoff ? std::move(handoff->token) : make_token());
  state->route();
  if (handoff) {
    state->server.adopt_listener(handoff->listener);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The adopted socket's port is read back from the kernel. If getsockname fails, port stays 0
    // and start fails below.
    if (::getsockname(handoff->listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      state->port = ntohs(address.sin_port);
    }
  } else if (port == 0) {
    // bind_to_any_port returns the port the kernel chose, or a non-positive value on failure.
    state->port = state->server.bind_to_any_port("127.0.0.1");
  } else if (state->server.bind_to_port("127.0.0.1", port)) {
    state->port = port;
  }
  if (state->port <= 0) {
    return std::unexpected("Could not listen on 127.0.0.1:" + std::to_string(port) + ".");
  }
  state->server.widen_backlog();
  // The thread gets the raw State pointer. It stays valid because the ServeServer destructor joins
  // this thread before State is destroyed.
  state->listener = std::thread([s = state.get()] { s->server.listen_after_bind(); });
  // stop() only reaches a server that is already running; wait until it is.
  while (!state->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<ServeServer>(new ServeServer(std::move(state)));
}

int ServeServer::port() const { return state_->port; }

std::string ServeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/#" + std::string(state_->token.view());
}

std::string_view ServeServer::token() const { return state_->token.view(); }

std::string ServeServer::restart_in_place() {
  // Passes the live listening socket and the token, so that the next process can serve the same
  // address and token.
  return restart_with_handoff(state_->server.listener(), state_->token);
}

int run_serve(int port) {
  // Block the stop signals before any thread starts so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // After "Install and restart" this process is the new version: it keeps the open page's
  // address and token.
  std::optional<Handoff> handoff;
  // When take_handoff fails, its message is printed and the server starts with a new socket and
  // token.
  if (auto taken = take_handoff()) {
    handoff = std::move(*taken);
  } else {
    std::fprintf(stderr, "%s\n", taken.error().c_str());  // start afresh
  }
  Backend backend = default_backend();
  // The restart callback must exist before start, but the server does not exist yet. A shared
  // slot, filled in once start succeeds, lets the callback find the server; until then the
  // callback does nothing.
  auto self = std::make_shared<ServeServer*>(nullptr);
  // Returns only when the exec failed; this process then carries on serving.
  backend.restart = [self] {
    if (*self != nullptr) (void)(*self)->restart_in_place();
  };
  auto server = ServeServer::start(std::move(backend), port, std::move(handoff));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  *self = server->get();
  // The URL, token included, goes to stdout on one line and is flushed, so a process reading the
  // output gets it at once.
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);

  int signal = 0;
  // Blocks until SIGINT or SIGTERM arrives. Returning then destroys the server, which stops and
  // joins its threads.
  sigwait(&stop_signals, &signal);
  return 0;
}

}  // namespace lockwell::shell
