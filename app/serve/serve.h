#pragma once

// `lockwell serve`: the page and its commands over HTTP on loopback, for a browser.
//
//   GET  /{asset}          the compiled-in page (any other path answers index.html)
//   POST /ipc/{command}    JSON arguments in; 200 with the JSON answer, or an error status
//                          with the command's text as text/plain
//
// Every request must carry a Host naming this listener and, if it has an Origin, this
// listener's origin; /ipc/ also needs the per-launch token in X-Lockwell-Token.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/serve/backend.h"
#include "app/serve/serve_handoff.h"

namespace lockwell::shell {

class ServeServer {
 public:
  // Binds 127.0.0.1:{port} (0: the system picks) and starts answering on worker threads; with
  // a hand-over from the process before a restart, serves its listener with its token instead.
  // Fails with a sentence when the port cannot be bound.
  [[nodiscard]] static std::expected<std::unique_ptr<ServeServer>, std::string> start(
      Backend backend, int port, std::optional<Handoff> handoff = std::nullopt);
  ~ServeServer();  // stops listening, waits for requests in progress
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/#{token}": what a browser opens. Holds the token; print it only
  // where the user asked for it (stdout of `lockwell serve`).
  std::string url() const;

  // For tests: the token the page must send.
  std::string_view token() const;

  // Replaces this process with the installed program, handing it the listener and the token
  // (restart_with_handoff). Returns only when that failed, with the text.
  [[nodiscard]] std::string restart_in_place();

 private:
  struct State;
  explicit ServeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole `lockwell serve` command: takes over from the process before a restart if there was
// one, starts the server, prints url() as the first line on stdout, runs until SIGINT or
// SIGTERM. restart_app restarts in place (restart_in_place). Returns the process exit status.
[[nodiscard]] int run_serve(int port);

}  // namespace lockwell::shell
