#include "app/serve/serve.h"

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/serve/assets.h"
#include "app/serve/command_runner.h"
#include "app/serve/host_calls.h"
#include "app/serve/serve_guard.h"
#include "app/serve/serve_handoff.h"
#include "app/serve/serve_http.h"

namespace lockwell::shell {
namespace {

http::Response text(int status, std::string_view body) {
  return {status, "text/plain; charset=utf-8", {}, std::string(body)};
}

}  // namespace

struct ServeServer::State {
  State(Backend b, core::SecretString t)
      : backend(std::move(b)), runner(backend), token(std::move(t)) {}

  Backend backend;
  CommandRunner runner;
  core::SecretString token;  // set once at construction
  std::unique_ptr<http::Server> server;
  int port = 0;  // set before the server runs
  std::thread listener;
  std::once_flag restart_once;
  std::thread restarter;  // started at most once, after restart_app has answered

  // On the server's worker threads.
  http::Response handle(http::Request& req);
  http::Response serve_asset(const std::string& path) const;
  http::Response serve_call(const http::Request& req, const std::string& name);
};

http::Response ServeServer::State::handle(http::Request& req) {
  std::optional<std::string_view> origin;
  if (req.has_header("Origin")) origin = req.header("Origin");
  if (!host_allowed(req.header("Host"), port) || !origin_allowed(origin, port)) {
    return text(403, "Forbidden");
  }
  const std::string path = decoded_path(req.target);
  if (req.method == "GET" || req.method == "HEAD") return serve_asset(path);
  if (req.method == "POST" && path.starts_with("/ipc/") && path.size() > 5) {
    return serve_call(req, path.substr(5));
  }
  return text(404, "Not Found");
}

http::Response ServeServer::State::serve_asset(const std::string& path) const {
  const Asset& asset = asset_for_path(path);
  return {200,
          std::string(asset.mime),
          {{"Content-Security-Policy", std::string(kContentPolicy)}},
          std::string(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size())};
}

http::Response ServeServer::State::serve_call(const http::Request& req, const std::string& name) {
  if (!token_matches(req.header("X-Lockwell-Token"), token)) return text(403, "Forbidden");
  nlohmann::json args;
  if (!req.body.empty()) {
    args = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !(args.is_object() || args.is_null())) {
      return text(400, "The arguments must be a JSON object.");
    }
  }

  if (name == kHostInfo) {
    return {200,
            "application/json",
            {},
            R"({"shell":"browser","native_dialogs":false,"drop_paths":false})"};
  }
  if (name == kOpenDialog || name == kSaveDialog) return text(422, kNoNativeDialogs);
  if (is_host_call(name) || !backend.runs_on(name)) return text(404, not_found(name));

  std::promise<commands::CommandResult> promise;
  auto answered = promise.get_future();
  runner.submit(name, std::move(args),
                [&promise](commands::CommandResult a) { promise.set_value(std::move(a)); });
  const commands::CommandResult answer = answered.get();
  if (!answer) return text(422, answer.error());

  if (backend.restart_requested && backend.restart && backend.restart_requested()) {
    // The answer is written after this handler returns; give it a moment to leave before the
    // process is replaced.
    std::call_once(restart_once, [this] {
      restarter = std::thread([restart = backend.restart] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        restart();
      });
    });
  }
  return {200, "application/json", {}, answer->dump()};
}

ServeServer::ServeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServeServer::~ServeServer() {
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
  if (state_->restarter.joinable()) state_->restarter.join();
}

std::expected<std::unique_ptr<ServeServer>, std::string> ServeServer::start(
    Backend backend, int port, std::optional<Handoff> handoff) {
  auto state = std::make_unique<State>(std::move(backend),
                                       handoff ? std::move(handoff->token) : make_token());
  auto handler = [s = state.get()](http::Request& req) { return s->handle(req); };
  auto server = handoff ? http::Server::adopt(handoff->listener, handler, serve_http_settings())
                        : http::Server::bind("127.0.0.1", port, handler, serve_http_settings());
  if (!server) {
    return std::unexpected("Could not listen on 127.0.0.1:" + std::to_string(port) + ".");
  }
  // The process before a restart may have listened with a small backlog; a page opens several
  // connections at once, and one beyond the backlog waits a second for its retry.
  if (handoff) ::listen((*server)->listener(), SOMAXCONN);
  state->server = std::move(*server);
  state->port = state->server->port();
  state->listener = std::thread([s = state.get()] { s->server->run(); });
  return std::unique_ptr<ServeServer>(new ServeServer(std::move(state)));
}

int ServeServer::port() const { return state_->port; }

std::string ServeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/#" +
         std::string(state_->token.view());
}

std::string_view ServeServer::token() const { return state_->token.view(); }

std::string ServeServer::restart_in_place() {
  return restart_with_handoff(state_->server->listener(), state_->token);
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
  if (auto taken = take_handoff()) {
    handoff = std::move(*taken);
  } else {
    std::fprintf(stderr, "%s\n", taken.error().c_str());  // start afresh
  }
  Backend backend = default_backend();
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
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}

}  // namespace lockwell::shell
