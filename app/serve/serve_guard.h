#pragma once

// The checks `lockwell serve` applies to every request before anything else sees it. Pure
// functions, safe from any thread.

#include <optional>
#include <string_view>

#include "core/secret.h"

namespace lockwell::shell {

// A fresh per-launch token: 32 random bytes as 64 lowercase hex digits.
[[nodiscard]] core::SecretString make_token();

// Compares in time that depends only on the lengths, never on where the texts differ.
[[nodiscard]] bool token_matches(std::string_view given, const core::SecretString& expected);

// Host must name this listener exactly: "127.0.0.1:{port}" or "localhost:{port}". Anything
// else is a DNS-rebinding attempt or a misdirected request.
[[nodiscard]] bool host_allowed(std::string_view host, int port);

// A request without Origin (a non-browser client) passes; one with Origin passes only from
// this listener's own origin.
[[nodiscard]] bool origin_allowed(std::optional<std::string_view> origin, int port);

}  // namespace lockwell::shell
