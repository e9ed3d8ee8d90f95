/*
 * Talks JSON to the relay on top of the shared HTTP client. send builds a request with the bearer
 * token, serialises any body, and hands over to finish. finish parses the reply and turns a
 * non-2xx status into a RelayError coded from the reply. register_person posts without a token,
 * and decode_registration pulls the person and the new token out of the reply. Copies of tokens in
 * request headers, response bodies and parsed replies are wiped once they are no longer needed.
 */
#include "app/relay/relay.h"

#include <utility>

#include "core/secret.h"
#include "core/text.h"

namespace lockwell::relay_client {
namespace {

constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kUnreadable = "relay sent an unreadable response";

// Compact JSON; nlohmann::json keeps object members sorted by name. Fails on text that is not
// valid UTF-8, which JSON cannot carry.
std::expected<std::string, std::string> write_json(const nlohmann::json& body) {
  // dump throws when a string in the body is not valid UTF-8; that exception becomes an error
  // value here.
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("request body is not valid JSON: ") + e.what());
  }
}

// Used for every transport failure except the PATCH and DELETE build errors that send reports
// separately.
RelayError unreachable(std::string_view base) {
  return RelayError::make("unreachable", unreachable_message(base));
}

// The reply's one JSON value, or nothing when the body is empty, malformed, has anything but
// white space after the value, or was cut off for size.
std::optional<RelayReply> parse_body(const HttpResponse& response) {
  if (response.body_too_large) return std::nullopt;
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  RelayReply value = RelayReply::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<Person, std::string> decode_person(const RelayReply& value) {
  if (!value.is_object()) {
    return std::unexpected(std::string("relay reply: \"person\" is ") +
                           (value.is_null() ? "missing" : "not an object"));
  }
  Person person;
  // id and email are both required strings; the first one missing or mistyped ends the decode.
  for (auto [key, target] : {std::pair{"id", &person.id}, std::pair{"email", &person.email}}) {
    auto it = value.find(key);
    if (it == value.end()) {
      return std::unexpected(std::string("relay reply: \"person\" has no \"") + key + "\"");
    }
    if (!it->is_string()) {
      return std::unexpected(std::string("relay reply: \"person\".\"") + key +
                             "\" is not a string");
    }
    *target = it->get<std::string>();
  }
  // public_key is optional, and an explicit JSON null counts as absent.
  if (auto it = value.find("public_key"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(std::string("relay reply: \"person\".\"public_key\" is not a string"));
    }
    person.public_key = it->get<std::string>();
  }
  return person;
}

}  // namespace

// Errors made here carry a null body, unlike those from finish, which keep the relay's reply.
RelayError RelayError::make(std::string code, std::string message) {
  return RelayError{std::move(code), std::move(message), nullptr};
}

// explain passes this text through unchanged, so the wording shown to users is fixed here.
std::string unreachable_message(std::string_view base_url) {
  return "Can't reach the relay at " + std::string(base_url) +
         ".\n\nStart it with:  lockwell-relay";
}

// base_url_ has path strings appended directly in send and register_person.
Relay::Relay(std::string_view base_url, std::optional<core::SecretString> token, HttpLimits limits)
    : base_url_(core::without_trailing_slashes(base_url)),
      token_(std::move(token)),
      limits_(limits) {}

RelayResult<RelayReply> Relay::get(std::string_view path) const {
  return send(Method::kGet, path, nullptr);
}
RelayResult<RelayReply> Relay::post(std::string_view path, const nlohmann::json& body) const {
  return send(Method::kPost, path, &body);
}
RelayResult<RelayReply> Relay::put(std::string_view path, const nlohmann::json& body) const {
  return send(Method::kPut, path, &body);
}
RelayResult<RelayReply> Relay::patch(std::string_view path, const nlohmann::json& body) const {
  return send(Method::kPatch, path, &body);
}
RelayResult<RelayReply> Relay::delete_with_body(std::string_view path,
                                                const nlohmann::json& body) const {
  return send(Method::kDelete, path, &body);
}

RelayResult<RelayReply> Relay::send(Method method, std::string_view path,
                                    const nlohmann::json* body) const {
  // Checked before any request is built, so no network traffic happens without a token.
  if (!token_) return std::unexpected(RelayError::make("no_token", "not signed in on this Mac"));

  HttpRequest request;
  request.url = base_url_ + std::string(path);
  // The request holds a copy of the token only for the duration of this call.
  struct WipeHeaders {
    HttpRequest& r;
    ~WipeHeaders() {
      for (auto& [name, value] : r.headers) core::wipe(value.data(), value.size());
    }
  } wipe_headers{request};
  // Pushed before the Content-Type header, so Authorization goes out first.
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token_->view()));

  switch (method) {
    case Method::kGet:
      request.method = "GET";
      break;
    case Method::kPost:
      request.method = "POST";
      break;
    case Method::kPut:
      request.method = "PUT";
      break;
    case Method::kPatch:
      request.method = "PATCH";
      break;
    case Method::kDelete:
      request.method = "DELETE";
      break;
  }
  if (body) {
    auto text = write_json(*body);
    if (!text) return std::unexpected(RelayError::make("bad_request", std::move(text.error())));
    request.body = std::move(*text);
    request.has_body = true;
    // POST and PUT declare the charset in their content type; PATCH and DELETE send plain
    // "application/json".
    const bool form_like = method == Method::kPost || method == Method::kPut;
    request.headers.emplace_back("Content-Type", form_like ? kJsonUtf8 : kJson);
  }

  // The limits given at construction apply to every call made through this Relay.
  auto response = HttpClient::shared().send(request, limits_);
  if (!response) {
    // A request that cannot be assembled is named as such for PATCH and DELETE; for the other
    // methods it looks like any other failure to get a response.
    const bool names_builder = method == Method::kPatch || method == Method::kDelete;
    // For GET, POST and PUT, even an invalid request is reported as unreachable.
    if (response.error().request_invalid && names_builder) {
      return std::unexpected(RelayError::make("bad_request", response.error().description));
    }
    return std::unexpected(unreachable(base_url_));
  }
  return finish(*response);
}

RelayResult<RelayReply> Relay::finish(const HttpResponse& response) {
  // An unreadable or oversized body is replaced by an object holding only a message. A 2xx with
  // such a body returns that object as success.
  RelayReply value = parse_body(response).value_or(RelayReply{{"message", kUnreadable}});
  // Only 200 to 299 counts as success; for example, 204 with an empty body succeeds with the
  // substitute object.
  if (response.status >= 200 && response.status <= 299) return value;

  RelayError error;
  error.code = "http_error";
  // Example: a 404 whose reply is {"error":"not_found","message":""} gets code "not_found" and
  // keeps the message "relay returned 404".
  error.message = "relay returned " + std::to_string(response.status);
  if (value.is_object()) {
    // An empty code or message from the relay says nothing; keep ours.
    if (auto it = value.find("error");
        it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      error.code = it->get<std::string>();
    }
    if (auto it = value.find("message");
        it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      error.message = it->get<std::string>();
    }
  }
  error.body = std::move(value);
  return std::unexpected(std::move(error));
}

RelayResult<Registration> register_person(std::string_view base_url, std::string_view email,
                                          std::string_view public_key, const HttpLimits& limits) {
  // Built without a token only to derive the base URL; its own send is not used, since that would
  // refuse to run without a token.
  const Relay relay(base_url, std::nullopt, limits);
  auto text = write_json(nlohmann::json{{"email", email}, {"public_key", public_key}});
  if (!text) return std::unexpected(RelayError::make("bad_request", std::move(text.error())));

  HttpRequest request;
  request.method = "POST";
  request.url = relay.base_url() + "/people";
  request.headers.emplace_back("Content-Type", kJsonUtf8);
  request.body = std::move(*text);
  request.has_body = true;

  auto response = HttpClient::shared().send(request, limits);
  // Any transport failure, including a request that could not be built, is reported as
  // unreachable.
  if (!response) return std::unexpected(unreachable(relay.base_url()));
  // The body carries the new token; leave no copy of it behind in this buffer.
  struct WipeBody {
    std::string& b;
    ~WipeBody() { core::wipe(b.data(), b.size()); }
  } wipe_body{response->body};

  auto reply = Relay::finish(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_registration(*reply);
}

// Takes the reply by non-const reference because it wipes the token string inside it.
RelayResult<Registration> decode_registration(RelayReply& reply) {
  // A static null stands in for a missing "person" so decode_person reports it as "missing".
  static const RelayReply kNull = nullptr;
  auto person_it = reply.is_object() ? reply.find("person") : reply.end();
  auto person = decode_person(person_it == reply.end() ? kNull : *person_it);
  if (!person) return std::unexpected(RelayError::make("bad_response", std::move(person.error())));

  auto token = reply.is_object() ? reply.find("token") : reply.end();
  if (token == reply.end() || !token->is_string()) {
    return std::unexpected(RelayError::make("bad_response", "relay returned no token"));
  }
  // The token is referenced in place so the same bytes can be wiped after the SecretString is made
  // from them.
  std::string& token_text = token->get_ref<std::string&>();
  Registration registration{std::move(*person), core::SecretString(token_text)};
  // Only the token inside reply is wiped; the caller still holds the rest of the reply.
  core::wipe(token_text.data(), token_text.size());
  return registration;
}

}  // namespace lockwell::relay_client
