/*
 * Runs the lockwell binary in a forked child and collects what it prints. run_lockwell joins the
 * child's three standard streams to pipes and serves them all through one poll loop, feeding input
 * while draining stdout and stderr. run_lockwell_on_terminal gives the child a pseudo-terminal
 * instead and types the input once the prompt shows, or at once when there is no prompt. Both
 * children set up through exec_lockwell, and both parents reap through exit_code_of.
 */
#include "tests/support/lockwell_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace lockwell::test {
namespace {

// Applies env, cwd and execs the binary with args. Runs in the child only.
[[noreturn]] void exec_lockwell(const CliRun& run) {
  for (const auto& [name, value] : run.env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A failed chdir exits 125 and a failed execv exits 127, and either code comes back as the
  // outcome's exit_code.
  if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(125);
  std::string binary = lockwell_binary();
  // The args are copied because execv needs non-const char pointers and run is const.
  std::vector<std::string> args = run.args;
  std::vector<char*> argv{binary.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

int exit_code_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal yields -1 rather than an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads what is available on fd into out; false at the end of the stream.
bool drain(int fd, std::string& out) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // EINTR counts as still open, so the caller polls again instead of treating the stream as ended.
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::string lockwell_binary() {
  // An empty LOCKWELL_BIN is ignored in the same way as an unset one.
  if (const char* bin = std::getenv("LOCKWELL_BIN"); bin != nullptr && *bin != '\0') return bin;
  return LOCKWELL_BINARY_DIR "/app/lockwell";
}

CliOutcome run_lockwell(const CliRun& run) {
  int in[2], out[2], err[2];
  // With O_CLOEXEC the original pipe ends close on exec; the copies that dup2 makes on 0, 1 and 2
  // do not carry the flag, so they survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    exec_lockwell(run);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed stdin and collect both outputs together, so that neither side can fill a pipe and stall.
  std::string_view input = run.input;
  int to_child = in[1];
  // With no input, stdin is closed at once, so the child reads end of file straight away.
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  CliOutcome outcome;
  bool out_open = true, err_open = true;
  // The loop runs until both outputs reach end of file and stdin has been fully written or
  // dropped.
  while (out_open || err_open || to_child >= 0) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (to_child >= 0) fds.push_back({to_child, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (const pollfd& p : fds) {
      // revents also reports POLLHUP; drain then reads 0 and marks the stream closed.
      if (p.revents == 0) continue;
      if (p.fd == out[0]) out_open = drain(out[0], outcome.out);
      if (p.fd == err[0]) err_open = drain(err[0], outcome.err);
      if (p.fd == to_child) {
        const ssize_t n = ::write(to_child, input.data(), input.size());
        if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        // After a write error the rest of the input is dropped and stdin is closed.
        if (n < 0 || input.empty()) {
          ::close(to_child);
          to_child = -1;
        }
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  outcome.exit_code = exit_code_of(pid);
  return outcome;
}

CliOutcome run_lockwell_on_terminal(const CliRun& run, const std::string& prompt) {
  int master = -1;
  // The terminal is 24 rows by 100 columns.
  winsize size{24, 100, 0, 0};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_lockwell(run);
  CliOutcome outcome;
  // typed starts true when there is nothing to type, so the loop only drains output.
  bool typed = prompt.empty() && run.input.empty();
  if (prompt.empty() && !run.input.empty()) {
    (void)::write(master, run.input.data(), run.input.size());
    typed = true;
  }
  // A generous bound so that a broken prompt fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The one-second timeout lets the loop check the deadline even while the child prints nothing.
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (!drain(master, outcome.out)) break;  // EIO: the child closed the terminal
    // The whole accumulated output is searched, so a prompt split across two reads is still found.
    if (!typed && outcome.out.find(prompt) != std::string::npos) {
      (void)::write(master, run.input.data(), run.input.size());
      typed = true;
    }
  }
  ::close(master);
  // Once the deadline has passed, the child is killed so that exit_code_of does not block; it then
  // reports -1.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  outcome.exit_code = exit_code_of(pid);
  return outcome;
}

}  // namespace lockwell::test
