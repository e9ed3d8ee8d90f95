#pragma once

// The HTTP server under `lockwell serve`: cpp-httplib's routing and parsing, with connection
// handling of our own so that slow or idle clients cannot take the page's server away from it.
//
// - Every connection gets a thread of a fixed set of kMaxConnections; a connection beyond that
//   is answered 503 at once and closed, never queued behind the others.
// - A request's line, headers and body must all arrive within kRequestSeconds of its first
//   byte, however slowly they trickle; an answer must be taken by the client within
//   kWriteSeconds; an idle keep-alive connection is closed after kIdleSeconds.
// - The listening socket and every accepted one are close-on-exec, so no program the app
//   starts holds the page's connections.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace lockwell::shell {

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::chrono::seconds kRequestSeconds{10};
inline constexpr std::chrono::seconds kWriteSeconds{30};
inline constexpr std::chrono::seconds kIdleSeconds{5};

class ServeHttp : public httplib::Server {
 public:
  ServeHttp();

  // Serves on a listening socket that already exists (one handed over by the process that
  // restarted into this one) instead of binding; the server owns it from now on.
  void adopt_listener(int fd);
  // The listening socket, or -1 when there is none (for handing it over).
  int listener() const;
  // httplib listens with a backlog of 5; a page opens several connections at once, and a
  // connection beyond the backlog waits a second for its retry. Call after binding.
  void widen_backlog();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace lockwell::shell
