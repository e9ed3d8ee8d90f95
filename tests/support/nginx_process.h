#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lockwell::test {

// A real nginx (Debian's /usr/sbin/nginx) for tests, serving a site configuration as a
// sites-enabled file would be: read inside an http block of a main configuration of our own
// (one worker, its pid, error log and temporary files in a folder of its own that lives as long
// as this object). Starting waits until `port` accepts connections. Failures to start throw
// std::runtime_error with nginx's error log. Owned by one test thread.
class NginxProcess {
 public:
  NginxProcess(const std::string& site_configuration, int port);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path error_log() const { return folder_ / "error.log"; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace lockwell::test
