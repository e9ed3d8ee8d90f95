#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "relay/storage.h"

namespace lockwell::relay_server {

// One HTTP request as the service needs it; every field is outside input.
struct RequestView {
  std::string_view method;         // "GET", "POST", ...
  std::string_view target;         // raw path and query, still percent-encoded
  std::string_view authorization;  // the Authorization header, empty when absent
  std::string_view body;
};

// The answer: a status and a JSON body ({"error", "message"} for refusals), plus the route
// pattern that matched ("/projects/{id}/keys"), which is what the request log shows.
struct Reply {
  int status = 200;
  nlohmann::json body;
  std::string_view route = "-";
};

// The relay's rules: routing, authentication, permissions, limits and validation, each request
// in one storage transaction. Holds no state of its own besides the storage it borrows, so one
// Service serves every server thread at once.
class Service {
 public:
  explicit Service(Storage& storage) : storage_(storage) {}

  Reply handle(const RequestView& request) const;

 private:
  Storage& storage_;
};

}  // namespace lockwell::relay_server
