#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "relay/mail/mail.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server {

// One HTTP request as the service needs it; every field is outside input.
struct RequestView {
  std::string_view method;         // "GET", "POST", ...
  std::string_view target;         // raw path and query, still percent-encoded
  std::string_view authorization;  // the Authorization header, empty when absent
  std::string_view body;
};

// The answer: a status and a JSON body ({"error", "message"} for refusals), plus the route
// pattern that matched ("/projects/{id}/keys"), which is what the request log shows. A page for
// people (the invitation link) answers `html` instead of the JSON body. A large answer may come
// as `text`, its JSON body already written (valid UTF-8), which is sent as it stands instead of
// `body`, so that it is never held twice. `mail` holds the
// messages the request's committed changes call for; whoever sends the answer hands them to the
// mail queue afterwards, so mail never delays or fails a request.
struct Reply {
  int status = 200;
  nlohmann::json body;
  std::string_view route = "-";
  std::string html;
  std::string text;
  std::vector<Mail> mail;
};

// Settings the rules need besides the storage.
struct ServiceSettings {
  std::string public_url;  // how people reach the relay, without a trailing "/"; used in links
  // What one person may own, so that no registrant can fill the server: projects, and the
  // bytes of the ciphertexts stored in those projects (whoever stored them).
  std::int64_t max_projects_per_person = 100;
  std::int64_t max_bytes_per_person = 256LL * 1024 * 1024;
};

// The relay's rules: routing, authentication, permissions, limits and validation, each request
// in one storage transaction. Holds no state of its own besides the storage it borrows, so one
// Service serves every server thread at once.
class Service {
 public:
  Service(Storage& storage, ServiceSettings settings)
      : storage_(storage), settings_(std::move(settings)) {}

  Reply handle(const RequestView& request) const;

  // For a relay whose address is known only once it listens (port 0). Call before the first
  // request is served.
  void set_public_url(std::string url) { settings_.public_url = std::move(url); }

 private:
  Storage& storage_;
  ServiceSettings settings_;  // set before the first request, read-only afterwards
};

}  // namespace lockwell::relay_server
