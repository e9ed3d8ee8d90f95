#include "tests/support/fifo_feeder.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lockwell::test {

FifoFeeder::FifoFeeder(std::filesystem::path path, std::string bytes) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path_.string() + ": " + std::strerror(errno));
  }
  writer_ = std::thread([path = path_, bytes = std::move(bytes)] {
    // A reader that opens and closes at once makes the write fail with EPIPE; the signal that
    // would come with it must not end the test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    if (fd < 0) return;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

FifoFeeder::~FifoFeeder() {
  const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer_.join();
  if (reader >= 0) ::close(reader);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace lockwell::test
