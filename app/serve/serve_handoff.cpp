/*
 * Carries the serve listener and its token across the exec of an update restart.
 * restart_with_handoff writes the token into a fresh pipe, names the listener and the pipe's read
 * end in LOCKWELL_SERVE_HANDOFF, and calls update::restart_now, keeping both descriptors. In the
 * new image, take_handoff parses and removes the variable. It checks that the descriptors are a
 * listening loopback socket and a FIFO, and reads exactly 64 hex digits. Each side marks the
 * listener close-on-exec when it keeps it.
 */
#include "app/serve/serve_handoff.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/update/restart.h"
#include "core/unique_fd.h"

namespace lockwell::shell {
namespace {

// The length make_token produces: 32 bytes as hex.
constexpr std::size_t kTokenLength = 64;

void set_close_on_exec(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFD);
  // If F_GETFD fails, the flags are left as they are.
  if (flags >= 0) ::fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}

bool is_loopback_listener(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  // SO_ACCEPTCONN is non-zero only for a socket in the listening state.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
    return false;
  }
  sockaddr_in address{};
  length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Two descriptor numbers, "{listener} {token pipe}", both above the standard three.
std::optional<std::pair<int, int>> parse_numbers(const char* text) {
  int listener = -1, pipe = -1, used = 0;
  // %n records how much was consumed, so trailing text fails: "7 9" passes, "7 9x" and "7" do not.
  // Numbers below 3 are refused so stdin, stdout and stderr are never taken.
  if (std::sscanf(text, "%d %d%n", &listener, &pipe, &used) != 2 || text[used] != '\0' ||
      listener < 3 || pipe < 3 || listener == pipe) {
    return std::nullopt;
  }
  return std::pair{listener, pipe};
}

}  // namespace

std::expected<std::optional<Handoff>, std::string> take_handoff() {
  const char* value = std::getenv(kHandoffVariable);
  if (value == nullptr) return std::nullopt;
  // The variable is removed whatever the parse gives, so even a refused hand-over never reaches a
  // child.
  const auto numbers = parse_numbers(value);
  ::unsetenv(kHandoffVariable);
  constexpr const char* kRefused = "The restarted server could not take over the page's address.";
  if (!numbers) return std::unexpected(kRefused);
  const auto [listener, pipe] = *numbers;
  struct stat pipe_stat {};
  if (!is_loopback_listener(listener) || ::fstat(pipe, &pipe_stat) != 0 ||
      !S_ISFIFO(pipe_stat.st_mode)) {
    // Not what a restart leaves behind: touch neither descriptor.
    return std::unexpected(kRefused);
  }
  set_close_on_exec(listener, true);
  // From here on, token_pipe closes the pipe on every return.
  const core::UniqueFd token_pipe(pipe);
  set_close_on_exec(pipe, true);
  // The token is in the pipe already; a pipe whose writer is still open must not block us.
  ::fcntl(pipe, F_SETFL, ::fcntl(pipe, F_GETFL) | O_NONBLOCK);

  core::SecretString token;
  // Asking for 65 bytes exposes an overlong token. Exactly 64 bytes then end of file gives got 64;
  // a 65th byte gives got 65, which is refused.
  token.resize(kTokenLength + 1);  // one more, to notice a longer text
  std::size_t got = 0;
  while (got < token.size()) {
    const ssize_t n = ::read(pipe, token.data() + got, token.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Stops on end of file, or on EAGAIN when the writer is still open and nothing more is
    // buffered.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  token.resize(got);
  bool hex = got == kTokenLength;
  for (const char c : token.view()) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  // On a bad token, the listener is closed here because the caller never receives it.
  if (!hex) {
    ::close(listener);
    return std::unexpected(kRefused);
  }
  return Handoff{listener, std::move(token)};
}

std::string restart_with_handoff(int listener, const core::SecretString& token) {
  int ends[2];
  // Both ends start close-on-exec, so neither reaches any other child; the read end is passed to
  // restart_now in keep.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return "could not restart the application: " + std::generic_category().message(errno);
  }
  core::UniqueFd read_end(ends[0]);
  {
    // 64 bytes always fit a pipe's buffer: the write cannot block.
    const core::UniqueFd write_end(ends[1]);
    if (::write(write_end.get(), token.c_str(), token.size()) !=
        static_cast<ssize_t>(token.size())) {
      return "could not restart the application: " + std::generic_category().message(errno);
    }
  }
  // For example, listener 7 and read end 9 give "7 9", the form parse_numbers accepts.
  const std::string numbers = std::to_string(listener) + " " + std::to_string(read_end.get());
  ::setenv(kHandoffVariable, numbers.c_str(), 1);
  const std::array<int, 2> keep{listener, read_end.get()};
  std::string error = update::restart_now(keep);
  // Still here: the exec failed. Nothing may leak into a later child.
  ::unsetenv(kHandoffVariable);
  // After a failed exec, the listener is made close-on-exec again so no later child inherits it.
  set_close_on_exec(listener, true);
  return error;
}

}  // namespace lockwell::shell
