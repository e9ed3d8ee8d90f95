#pragma once

// Fixtures for the update suites that talk to servers: HTTPS and HTTP servers on loopback with a
// throwaway CA, and minisign key pairs made by the minisign tool.

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/update_test_helpers.h"

namespace lockwell::update::testing {

std::string base64(const std::string& bytes);

// What the servers answer: one reply per path (404 when none), and a count of the requests per
// path. Any thread.
struct Routes {
  struct Reply {
    int status = 200;
    std::string body;
  };
  std::mutex mutex;
  std::map<std::string, Reply> replies;  // guarded by mutex
  std::map<std::string, int> requests;   // guarded by mutex
  // While set (under mutex), requests for this path wait until it is cleared and `released`
  // is notified.
  std::string held_path;
  // While set (under mutex), requests for this path get the headers and the first half of the
  // body, then nothing more until it is cleared and `released` is notified.
  std::string stalled_path;
  std::condition_variable released;

  void set(const std::string& path, int status, std::string body);
  int count(const std::string& path);
  void handle(const httplib::Request& request, httplib::Response& response);
};

// One HTTPS and one plain HTTP server on 127.0.0.1, serving `routes`. The HTTPS certificate is
// issued by a CA made with the openssl tool; the constructor points CURL_CA_BUNDLE at it.
class Servers {
 public:
  Servers();  // throws when openssl fails
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  std::string https(const std::string& path) const;
  std::string http(const std::string& path) const;

  Routes routes;

 private:
  TempFolder folder_;
  std::unique_ptr<httplib::SSLServer> https_;
  httplib::Server http_;
  int https_port_ = 0;
  int http_port_ = 0;
  std::vector<std::thread> threads_;
};

// A minisign key pair made by `minisign -G -W` in dir.
struct KeyPair {
  KeyPair(const std::filesystem::path& dir, const std::string& name);  // throws on failure
  // The signature file's text for `file` as scripts/sign-release writes it for a release of
  // `version` for `platform` (trusted comment "lockwell {version} {platform}").
  std::string sign(const std::filesystem::path& file, const std::string& version = "v0.3.0",
                   const std::string& platform = "linux-x86_64") const;
  // The same comment signed by `minisign -S -l` (the legacy form, the data itself signed).
  std::string sign_legacy(const std::filesystem::path& file,
                          const std::string& comment = "lockwell v0.3.0 linux-x86_64") const;

  std::filesystem::path secret;
  std::filesystem::path public_file;
  std::string public_base64;  // base64 of the public key file, as the build setting holds it
};

}  // namespace lockwell::update::testing
