#include "app/cli/env_mount.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

namespace lockwell::cli {

std::expected<std::unique_ptr<EnvMount>, std::string> EnvMount::open(
    const std::filesystem::path& path, core::SecretString text) {
  if (::mkfifo(path.c_str(), 0600) != 0) {
    if (errno == EEXIST) {
      return std::unexpected("Something already exists at " + path.string() +
                             "; --mount needs a path where nothing is.");
    }
    return std::unexpected("Could not make the pipe " + path.string() + ": " +
                           std::strerror(errno) + ".");
  }
  // The creation mask can only take bits away; 600 exactly is checked rather than assumed.
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      !S_ISFIFO(st.st_mode) || (st.st_mode & 0777) != 0600) {
    ::unlink(path.c_str());
    return std::unexpected("Could not make the pipe " + path.string() + " private.");
  }
  return std::unique_ptr<EnvMount>(new EnvMount(path, std::move(text)));
}

EnvMount::EnvMount(std::filesystem::path path, core::SecretString text)
    : path_(std::move(path)), text_(std::move(text)) {
  // The thread starts with every signal blocked, so that signals meant for the child are only
  // ever taken by the thread that forwards them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  server_ = std::thread([this] { serve(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

// A private pipe under a new name beside path, renamed over path: a reader that opens path
// from now on gets the new pipe, while one still reading the old pipe sees its end when the
// old pipe's writer closes. False when that fails or path is no longer the pipe we made.
bool replace_pipe(const std::filesystem::path& path, ino_t current) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_ino != current || !S_ISFIFO(st.st_mode)) {
    return false;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    if (::getentropy(random, sizeof random) != 0) return false;
    std::string name = "." + path.filename().string() + ".lockwell-";
    for (unsigned char c : random) name += "0123456789abcdef"[c & 0x0F];
    const std::filesystem::path fresh = path.parent_path() / name;
    if (::mkfifo(fresh.c_str(), 0600) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::chmod(fresh.c_str(), 0600) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
      ::unlink(fresh.c_str());
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

void EnvMount::serve() {
  while (!stopping_.load()) {
    // Blocks until a reader opens the pipe; the destructor opens it itself to end the wait.
    core::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    std::string_view rest = text_.view();
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader went away (SIGPIPE is ignored while a child runs)
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A new pipe before this one closes: reopening this one at once could hand a reader that
    // has not yet seen the end a second copy.
    if (!replace_pipe(path_, st.st_ino)) return;
  }
}

EnvMount::~EnvMount() {
  stopping_.store(true);
  // A reader of our own releases the server's blocking open; it sees stopping_ and ends.
  core::UniqueFd wake(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  server_.join();
  ::unlink(path_.c_str());
}

}  // namespace lockwell::cli
