#include "relay/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "relay/log.h"
#include "relay/routes/route_support.h"
#include "relay/storage/ids.h"
#include "relay/storage/limits.h"

namespace lockwell::relay_server {
namespace {

enum class Access {
  kPublic,
  kPerson,  // the caller is looked up by token before the handler runs
  kToken,   // a token is required; the handler looks it up together with its first read
};

// How often a request runs when the database keeps aborting it for concurrent writes.
constexpr int kMaxAttempts = 8;

struct Route {
  std::string_view method;
  std::string_view pattern;  // "{...}" segments match any one segment
  Access access;
  TxMode mode;
  Handler handler;
};

// Every endpoint of the relay. Adding one is adding a row.
constexpr std::array kRoutes = {
    Route{"GET", "/healthz", Access::kPublic, TxMode::kRead, handle_healthz},
    Route{"POST", "/people", Access::kPublic, TxMode::kWrite, handle_register},
    Route{"GET", "/people/lookup", Access::kPerson, TxMode::kRead, handle_lookup},
    Route{"GET", "/projects", Access::kPerson, TxMode::kRead, handle_list_projects},
    Route{"POST", "/projects", Access::kPerson, TxMode::kWrite, handle_create_project},
    Route{"GET", "/projects/{id}", Access::kPerson, TxMode::kRead, handle_project_detail},
    Route{"DELETE", "/projects/{id}", Access::kPerson, TxMode::kWrite, handle_delete_project},
    Route{"GET", "/projects/{id}/keys", Access::kToken, TxMode::kRead, handle_list_values},
    // A value write moves its project's version on (next_version), which is what kProjectWrite
    // asks of a transaction.
    Route{"PUT", "/projects/{id}/keys/{name}", Access::kPerson, TxMode::kProjectWrite,
          handle_put_value},
    Route{"DELETE", "/projects/{id}/keys/{name}", Access::kPerson, TxMode::kProjectWrite,
          handle_delete_value},
    Route{"POST", "/projects/{id}/members", Access::kPerson, TxMode::kWrite, handle_add_member},
    Route{"DELETE", "/projects/{id}/members/{personId}", Access::kPerson, TxMode::kWrite,
          handle_remove_member},
    Route{"GET", "/people/me", Access::kPerson, TxMode::kRead, handle_me},
    Route{"PATCH", "/people/me", Access::kPerson, TxMode::kWrite, handle_update_me},
    Route{"DELETE", "/people/me", Access::kPerson, TxMode::kWrite, handle_delete_me},
    Route{"GET", "/people/me/deletion", Access::kPerson, TxMode::kRead, handle_deletion_preview},
    Route{"POST", "/people/me/rotate-key", Access::kPerson, TxMode::kWrite, handle_rotate_key},
    Route{"GET", "/teams", Access::kPerson, TxMode::kRead, handle_list_teams},
    Route{"PATCH", "/teams/{id}", Access::kPerson, TxMode::kWrite, handle_update_team},
    Route{"GET", "/teams/{id}/members", Access::kPerson, TxMode::kRead, handle_team_members},
    Route{"PATCH", "/teams/{id}/members/{personId}", Access::kPerson, TxMode::kWrite,
          handle_member_permissions},
    Route{"DELETE", "/teams/{id}/members/{personId}", Access::kPerson, TxMode::kWrite,
          handle_leave_team},
    Route{"POST", "/teams/{id}/invites", Access::kPerson, TxMode::kWrite, handle_invite},
    Route{"DELETE", "/teams/{id}/invites/{email}", Access::kPerson, TxMode::kWrite,
          handle_revoke_invite},
    Route{"GET", "/invitations", Access::kPerson, TxMode::kRead, handle_list_invitations},
    Route{"POST", "/invitations/accept", Access::kPerson, TxMode::kWrite, handle_accept_invitation},
    Route{"DELETE", "/invitations/{id}", Access::kPerson, TxMode::kWrite,
          handle_decline_invitation},
    Route{"GET", "/join/{token}", Access::kPublic, TxMode::kRead, handle_join_page},
};

// Matches the decoded segments against a pattern and collects the parameters.
bool matches(std::string_view pattern, const std::vector<std::string>& segments,
             std::vector<std::string>& params) {
  params.clear();
  pattern.remove_prefix(1);
  std::size_t index = 0;
  for (;;) {
    const auto slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    if (index >= segments.size()) return false;
    if (part.starts_with('{')) {
      if (segments[index].empty()) return false;
      params.push_back(segments[index]);
    } else if (part != segments[index]) {
      return false;
    }
    ++index;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return index == segments.size();
}

Reply refusal(const ApiError& error, std::string_view route) {
  Reply reply{error.status, {{"error", error.code}, {"message", error.message}}, route};
  if (error.details.is_object()) {
    for (const auto& [name, value] : error.details.items()) reply.body[name] = value;
  }
  return reply;
}

// "Bearer <token>"; the scheme is case-insensitive (RFC 7235 section 2.1).
std::string_view bearer_token(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return {};
  }
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return token;
}

// One attempt at a request: its own transaction, the caller found by token, the handler, the
// commit.
Outcome attempt_once(Storage& storage, const ServiceSettings& settings, const Route& route,
                     const std::vector<std::string>& params, const Target& target,
                     std::string_view body, const TokenHash& token_hash) {
  auto tx = storage.begin(route.mode);
  if (!tx) return std::unexpected(from_storage(tx.error()));

  std::optional<PersonRecord> caller;
  if (route.access == Access::kPerson) {
    auto found = (*tx)->person_by_token(token_hash);
    if (!found) return std::unexpected(from_storage(found.error()));
    if (!*found) return std::unexpected(unauthorized());
    caller = std::move(*found);
  }

  std::vector<Mail> mail;
  Context context{**tx, caller ? &*caller : nullptr, token_hash, params, target, body, settings,
                  mail};
  Outcome outcome = route.handler(context);
  if (!outcome) return outcome;
  if (auto committed = (*tx)->commit(); !committed) {
    return std::unexpected(from_storage(committed.error()));
  }
  outcome->mail = std::move(mail);
  return outcome;
}

// Between attempts: a random pause whose range doubles with each attempt (up to 200 ms), so
// that writers that collided do not collide again in step, and a write that keeps meeting
// others waits long enough for them to finish (a membership change holds its transaction
// while it rewrites every value of the project).
void pause_before_retry(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> jitter(1, std::min(5 << attempt, 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(jitter(random)));
}
}  // namespace

ApiError from_storage(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::kBusy:
      log_line(LogLevel::kError, "storage: " + error.detail);
      return {503, "busy", "The relay is busy. Nothing was changed - try again."};
    case StorageError::Kind::kConflict:
      // Expected under load with several writers; Service::handle runs the request again.
      log_line(LogLevel::kDebug, "storage: " + error.detail);
      return {503, std::string(kWriteConflict),
              "Other changes to the same records kept interrupting this one. Nothing was "
              "changed - try again."};
    case StorageError::Kind::kUnavailable:
      log_line(LogLevel::kError, "storage: " + error.detail);
      return {503, "database_unavailable",
              "The relay cannot reach its database right now. Try again in a moment."};
    case StorageError::Kind::kConstraint:
    case StorageError::Kind::kOther:
      break;
  }
  log_line(LogLevel::kError, "storage: " + error.detail);
  return storage_failure();
}

Reply Service::handle(const RequestView& request) const {
  auto target = parse_target(request.target);
  if (!target) return refusal(target.error(), "-");

  const Route* route = nullptr;
  bool path_known = false;
  std::vector<std::string> params;
  for (const Route& candidate : kRoutes) {
    if (!matches(candidate.pattern, target->segments, params)) continue;
    path_known = true;
    if (candidate.method == request.method) {
      route = &candidate;
      break;
    }
  }
  if (route == nullptr) {
    if (path_known) {
      return refusal({405, "method_not_allowed", "This endpoint does not accept that method."},
                     "-");
    }
    return refusal(not_found("No such endpoint."), "-");
  }
  if (request.body.size() > kMaxBodyBytes) {
    return refusal({413, "body_too_large", "A request body can be at most 10 MiB."},
                   route->pattern);
  }

  TokenHash token_hash{};
  if (route->access != Access::kPublic) {
    const std::string_view token = bearer_token(request.authorization);
    if (token.empty()) return refusal(unauthorized(), route->pattern);
    token_hash = hash_token(token);
  }

  // A write that the database aborted because a concurrent one changed what it read runs
  // again from the start (a fresh transaction sees the other's outcome), a bounded number of
  // times with a short random pause between attempts.
  for (int attempt = 1;; ++attempt) {
    Outcome outcome =
        attempt_once(storage_, settings_, *route, params, *target, request.body, token_hash);
    const bool conflict = !outcome && outcome.error().code == kWriteConflict;
    if (!conflict || attempt >= kMaxAttempts) {
      if (!outcome) return refusal(outcome.error(), route->pattern);
      outcome->route = route->pattern;
      return std::move(*outcome);
    }
    if (attempt + 1 == kMaxAttempts) {
      log_line(LogLevel::kWarn, "storage: a write keeps conflicting with concurrent writes");
    }
    pause_before_retry(attempt);
  }
}

}  // namespace lockwell::relay_server
