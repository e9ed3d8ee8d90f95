#pragma once

// The HTTP serving under `lockwell serve`: the event-driven server of http/server.h with the
// page's limits, so that slow or idle clients cannot take the page's server away from it.
//
// - At most kMaxConnections are open at once; one more is answered 503 at once and closed,
//   never queued behind the others.
// - A request's line, headers and body must all arrive within kRequestSeconds of its first
//   byte, however slowly they trickle; an answer must be taken by the client within
//   kWriteSeconds; an idle keep-alive connection is closed after kIdleSeconds.
// - Requests are handled on kWorkers threads; a command's own work runs on the command thread.
// - The listening socket and every accepted one are close-on-exec, so no program the app
//   starts holds the page's connections.

#include <chrono>
#include <cstddef>

#include "http/server.h"

namespace lockwell::shell {

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kWorkers = 16;
inline constexpr std::size_t kMaxArgumentsBytes = 1 << 20;  // a command's JSON arguments
inline constexpr std::chrono::seconds kRequestSeconds{10};
inline constexpr std::chrono::seconds kWriteSeconds{30};
inline constexpr std::chrono::seconds kIdleSeconds{5};

// The settings above, with plain-text refusals.
[[nodiscard]] http::Settings serve_http_settings();

// `path` with %XX escapes decoded (others left as they are) and without its query.
[[nodiscard]] std::string decoded_path(std::string_view target);

}  // namespace lockwell::shell
