#pragma once

// How `lockwell serve` survives its own restart after an update: the new process image must
// answer the open page at the same address with the same token, or every call of that page
// would be refused. The listening socket and a pipe holding the token are inherited across
// exec; the environment names only their descriptor numbers (LOCKWELL_SERVE_HANDOFF), never
// the token, and nothing goes on the command line.

#include <expected>
#include <optional>
#include <string>

#include "core/secret.h"

namespace lockwell::shell {

inline constexpr const char* kHandoffVariable = "LOCKWELL_SERVE_HANDOFF";

// What the process before the restart handed over.
struct Handoff {
  int listener = -1;  // a listening TCP socket on 127.0.0.1, close-on-exec again; caller owns it
  core::SecretString token;
};

// Takes what the process before the restart left: removes LOCKWELL_SERVE_HANDOFF from the
// environment (no child ever sees it), reads the token and closes its pipe. nullopt when there
// was no hand-over; a hand-over that does not hold up (not a listening loopback TCP socket, a
// token that is not 64 hex digits) is closed and refused with a sentence.
[[nodiscard]] std::expected<std::optional<Handoff>, std::string> take_handoff();

// Hands `listener` and `token` to the program that update::restart_now() starts, and starts it.
// Returns only when that failed, with the text; the listener then stays ours and close-on-exec.
[[nodiscard]] std::string restart_with_handoff(int listener, const core::SecretString& token);

}  // namespace lockwell::shell
