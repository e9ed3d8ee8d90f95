#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lockwell::relay_client::testing {

// A canned reply: what the fake server answers for one path, whatever the method.
struct Canned {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the fake server received.
struct Recorded {
  std::string method;
  std::string path;    // as sent, query string excluded, escapes decoded by httplib
  std::string target;  // the raw request target
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// An HTTP server on 127.0.0.1 (port chosen by the system) that answers canned replies and
// records every request, for reply shapes a correct relay never sends. Paths without a canned
// reply answer 404 {"error":"not_found","message":"no canned reply"}. Thread-safe.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void answer(const std::string& path, Canned reply);
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Recorded> requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Canned> replies_;  // guarded by mutex_
  std::vector<Recorded> requests_;         // guarded by mutex_
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int closed_port();

// A socket that accepts connections (in the kernel's backlog) and never answers, for time
// limits.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lockwell::relay_client::testing
