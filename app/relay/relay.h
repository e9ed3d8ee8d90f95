#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/relay/http_client.h"
#include "core/secret.h"

namespace lockwell::relay_client {

// A relay reply as received: member order kept, because some replies go to the page unchanged.
using RelayReply = nlohmann::ordered_json;

// Why a relay call gave no usable reply. Codes raised on this side: "no_token", "unreachable",
// "bad_request", "http_error", "bad_response"; any other code is the relay's own. A value type.
struct RelayError {
  std::string code;
  std::string message;  // for people; may span several lines
  RelayReply body;      // the relay's whole parsed reply, or null for errors raised here

  // An error raised on this side (body null).
  [[nodiscard]] static RelayError make(std::string code, std::string message);
};

template <typename T>
using RelayResult = std::expected<T, RelayError>;

// The relay's record of a registered person. Other members of the reply are ignored.
struct Person {
  std::string id;
  std::string email;
  std::optional<std::string> public_key;
};

// What a registration returns: the person and the bearer token for every later request.
struct Registration {
  Person person;
  core::SecretString token;
};

// "Can't reach the relay at {base}." and how to start one.
[[nodiscard]] std::string unreachable_message(std::string_view base_url);

// A client for one relay and one person: the base URL (no trailing "/"), the bearer token and
// the process-wide HttpClient. Cheap to make; one per command. Move-only because it holds the
// token. Not thread-safe itself; the HttpClient behind it is.
class Relay {
 public:
  // Removes every trailing "/" from base_url (only slashes become empty); nothing else is
  // checked. Never fails.
  Relay(std::string_view base_url, std::optional<core::SecretString> token, HttpLimits limits = {});

  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&&) noexcept = default;

  const std::string& base_url() const { return base_url_; }
  bool has_token() const { return token_.has_value(); }

  // Each sends base_url + path (path starts with "/"; parameters in it already encoded, see
  // path.h) with "Authorization: Bearer {token}" and returns the reply or a RelayError:
  // "no_token" without a token (nothing sent), "unreachable" when no response arrives,
  // "bad_request" when the body cannot be written as JSON, or for patch/delete_with_body when
  // the request cannot be assembled, and otherwise what finish() makes of the response.
  // Bodies go out as compact JSON, members in ascending name order.
  [[nodiscard]] RelayResult<RelayReply> get(std::string_view path) const;
  [[nodiscard]] RelayResult<RelayReply> post(std::string_view path,
                                             const nlohmann::json& body) const;
  [[nodiscard]] RelayResult<RelayReply> put(std::string_view path,
                                            const nlohmann::json& body) const;
  [[nodiscard]] RelayResult<RelayReply> patch(std::string_view path,
                                              const nlohmann::json& body) const;
  [[nodiscard]] RelayResult<RelayReply> delete_with_body(std::string_view path,
                                                         const nlohmann::json& body) const;

  // Turns a response into the reply (status 200-299) or a RelayError carrying the relay's
  // "error" and "message" (else "http_error" and "relay returned {status}"). A body that is not
  // exactly one JSON value, or too large, reads as {"message": "relay sent an unreadable
  // response"}.
  [[nodiscard]] static RelayResult<RelayReply> finish(const HttpResponse& response);

 private:
  enum class Method { kGet, kPost, kPut, kPatch, kDelete };
  [[nodiscard]] RelayResult<RelayReply> send(Method method, std::string_view path,
                                             const nlohmann::json* body) const;

  std::string base_url_;
  std::optional<core::SecretString> token_;
  HttpLimits limits_;
};

// POST base_url + "/people" with {"email", "public_key"} and no token. Returns the person and
// the new token, or: "unreachable"; any RelayError of finish() unchanged (the relay's
// "email_taken", for one); "bad_response" when the reply's "person" does not decode or its
// "token" is not a string ("relay returned no token").
[[nodiscard]] RelayResult<Registration> register_person(std::string_view base_url,
                                                        std::string_view email,
                                                        std::string_view public_key,
                                                        const HttpLimits& limits = {});

// The last steps of register_person: decodes the reply's "person" and takes its "token",
// wiping the token text left in the reply. Exposed for fuzzing.
[[nodiscard]] RelayResult<Registration> decode_registration(RelayReply& reply);

}  // namespace lockwell::relay_client
