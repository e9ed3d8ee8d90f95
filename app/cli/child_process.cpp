#include "app/cli/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "app/cli/output_mask.h"
#include "core/secret.h"
#include "core/unique_fd.h"

namespace lockwell::cli {
namespace {

constexpr std::array kForwarded = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// What a signal handler records: the signal and who sent it.
struct SignalNote {
  int signo;
  int code;
};

int note_fd = -1;  // write end of the signal pipe while a SignalGuard lives

void note_signal(int signo, siginfo_t* info, void*) {
  const int saved = errno;
  const SignalNote note{signo, info ? info->si_code : SI_USER};
  (void)!::write(note_fd, &note, sizeof note);  // atomic: smaller than PIPE_BUF
  errno = saved;
}

// While it lives, the forwarded signals and SIGCHLD are caught and written to a pipe that the
// supervising loop reads (whichever thread the kernel picks to take them: the keyring library
// keeps threads of its own, so blocking signals in one thread would not be enough), and SIGPIPE
// is ignored (a reader of our output that goes away must not end us before the child). The
// previous dispositions come back at the end.
class SignalGuard {
 public:
  SignalGuard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    note_fd = fds[1];
    struct sigaction caught {};
    caught.sa_sigaction = note_signal;
    caught.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&caught.sa_mask);
    for (std::size_t i = 0; i < kForwarded.size(); ++i) {
      sigaction(kForwarded[i], &caught, &previous_[i]);
    }
    sigaction(SIGCHLD, &caught, &previous_child_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_pipe_);
  }
  ~SignalGuard() {
    if (read_fd_ < 0) return;
    sigaction(SIGPIPE, &previous_pipe_, nullptr);
    sigaction(SIGCHLD, &previous_child_, nullptr);
    for (std::size_t i = 0; i < kForwarded.size(); ++i) {
      sigaction(kForwarded[i], &previous_[i], nullptr);
    }
    ::close(std::exchange(note_fd, -1));
    ::close(read_fd_);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  bool ready() const { return read_fd_ >= 0; }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::array<struct sigaction, kForwarded.size()> previous_{};
  struct sigaction previous_child_ {};
  struct sigaction previous_pipe_ {};
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One masked output of the child: the read end of its pipe, the mask, and where it goes.
struct MaskedStream {
  core::UniqueFd from;
  int to;
  OutputMask mask;
  bool open = true;

  // Reads what is there and passes it on masked; at end of stream releases the held tail.
  void pump() {
    char buffer[65536];
    const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    std::string out;
    if (n <= 0) {
      mask.finish(out);
      open = false;
      (void)from.close();
    } else {
      mask.feed(std::string_view(buffer, static_cast<std::size_t>(n)), out);
    }
    core::wipe(buffer, sizeof buffer);
    (void)write_all(to, out);  // a reader that went away loses the rest, like any pipe
    core::wipe(out.data(), out.size());
  }
};

struct Pipe {
  core::UniqueFd read{-1};
  core::UniqueFd write{-1};
  static std::optional<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
  }
};

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int run_child(const ChildSpec& spec) {
  if (spec.argv.empty()) {
    std::cerr << "Name the command to run after --.\n";
    return 2;
  }
  SignalGuard signals;
  if (!signals.ready()) {
    std::cerr << "Could not watch signals: " << std::strerror(errno) << ".\n";
    return 1;
  }

  std::optional<Pipe> out_pipe = spec.mask ? Pipe::make() : std::nullopt;
  std::optional<Pipe> err_pipe = spec.mask ? Pipe::make() : std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> actions_guard(
      &actions, [](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_destroy(a); });
  if (spec.mask) {
    if (!out_pipe || !err_pipe) {
      std::cerr << "Could not make pipes for --mask: " << std::strerror(errno) << ".\n";
      return 1;
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  std::unique_ptr<posix_spawnattr_t, void (*)(posix_spawnattr_t*)> attributes_guard(
      &attributes, [](posix_spawnattr_t* a) { posix_spawnattr_destroy(a); });
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kForwarded) sigaddset(&defaults, s);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const char* entry : spec.env) envp.push_back(const_cast<char*>(entry));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  if (spawned != 0) {
    if (spawned == ENOENT || spawned == ENOTDIR) {
      std::cerr << spec.argv[0] << ": command not found.\n";
      return 127;
    }
    std::cerr << spec.argv[0] << " cannot be run: " << std::strerror(spawned) << ".\n";
    return 126;
  }

  std::vector<MaskedStream> streams;
  if (spec.mask) {
    (void)out_pipe->write.close();
    (void)err_pipe->write.close();
    streams.reserve(2);
    streams.push_back(
        MaskedStream{std::move(out_pipe->read), STDOUT_FILENO, OutputMask(spec.mask_secrets)});
    streams.push_back(
        MaskedStream{std::move(err_pipe->read), STDERR_FILENO, OutputMask(spec.mask_secrets)});
  }

  std::optional<int> status;
  // The child's end is not the end while a masked stream still has output: a program that
  // exits right after writing must not lose its last bytes.
  while (!status || std::any_of(streams.begin(), streams.end(),
                                [](const MaskedStream& s) { return s.open; })) {
    std::vector<pollfd> fds{{signals.fd(), POLLIN, 0}};
    for (const MaskedStream& s : streams) {
      if (s.open) fds.push_back({s.from.get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      SignalNote note{};
      while (::read(signals.fd(), &note, sizeof note) == sizeof note) {
        if (note.signo == SIGCHLD) continue;  // reaped below
        // SI_KERNEL: the terminal sent it to the whole foreground group, the child included.
        if (note.code != SI_KERNEL && !status) ::kill(pid, note.signo);
      }
    }
    if (!status) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) status = exit_status_of(raw);
    }
    std::size_t at = 1;
    for (MaskedStream& s : streams) {
      if (!s.open) continue;
      if (fds[at++].revents & (POLLIN | POLLHUP | POLLERR)) s.pump();
    }
  }
  if (!status) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = exit_status_of(raw);
  }
  return *status;
}

}  // namespace lockwell::cli
