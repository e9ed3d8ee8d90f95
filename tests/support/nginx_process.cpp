/*
 * Starts a real nginx process for one test and tears it down again. The constructor makes a
 * private temporary folder, writes the given site configuration and a main configuration that
 * includes it, forks and execs nginx in the foreground, then polls the loopback port until it
 * accepts a TCP connection. The destructor sends SIGTERM, reaps the child and deletes the folder,
 * so the process and its files live exactly as long as the object. pid_ stays -1 while there is no
 * child to signal.
 */
#include "tests/support/nginx_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace lockwell::test {
namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Reads the whole file into a string; a missing file gives an empty string because the stream just
// fails.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path make_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lockwell-nginx-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, so pattern now names the folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Run as root, nginx's workers become nobody: they must reach the temporary files.
  std::filesystem::permissions(pattern, std::filesystem::perms::all);
  return pattern;
}

}  // namespace

NginxProcess::NginxProcess(const std::string& site_configuration, int port)
    : folder_(make_folder()) {
  // nginx's temporary paths point here so that no system folder is written; the folder is opened
  // to all users for the same reason as its parent.
  const auto temp = folder_ / "temp";
  std::filesystem::create_directories(temp);
  std::filesystem::permissions(temp, std::filesystem::perms::all);
  std::ofstream(folder_ / "site.conf") << site_configuration;
  // "daemon off" keeps nginx in the foreground, so the forked child is nginx's master itself and
  // kill and waitpid reach it directly.
  std::ofstream(folder_ / "nginx.conf")
      << "daemon off;\n"
      << "pid " << (folder_ / "nginx.pid").string() << ";\n"
      << "error_log " << error_log().string() << " warn;\n"
      << "worker_processes 1;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  client_body_temp_path " << (temp / "body").string() << ";\n"
      << "  proxy_temp_path " << (temp / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (temp / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (temp / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (temp / "scgi").string() << ";\n"
      << "  include " << (folder_ / "site.conf").string() << ";\n"
      << "}\n";
  // The strings are built before fork so that the child only has to call execl.
  const std::string prefix = folder_.string() + "/";
  const std::string conf = (folder_ / "nginx.conf").string();
  const std::string log = error_log().string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, 127 is the exit status when exec fails, which the polling loop below sees as
  // nginx exiting at start.
  if (pid_ == 0) {
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // 200 probes with a 25 ms sleep between them give the roughly 5 s limit named in the message.
  for (int i = 0; i < 200; ++i) {
    if (accepts(port)) return;
    // (Throwing from here leaves no nginx behind: it either exited or is ended below.)
    int status = 0;
    // WNOHANG returns pid_ only when the child has already ended; it is then reaped here and the
    // error log explains why.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx exited at start: " + read_text(error_log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  throw std::runtime_error("nginx did not listen within 5 s: " + read_text(error_log()));
}

NginxProcess::~NginxProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);  // fast shutdown: open connections are closed
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Errors are collected in ignored so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace lockwell::test
