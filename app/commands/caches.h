#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/identity.h"
#include "core/secret.h"

namespace lockwell::commands {

// The two process-wide caches of account secrets: the identity of one person and the relay
// access token of one person. Each is a single slot behind its own mutex; no code holds both
// locks at once, and neither is held during a relay request. Any thread may use them. A lock
// whose holder died by an exception is unusable from then on: lookups fail with kLockError and
// clear_caches() passes it over.

inline constexpr std::string_view kLockError = "internal lock error";
inline constexpr std::string_view kIdentityMissing =
    "Your private key is not in this Mac's Keychain. There is no recovery path by design - ask "
    "a project member to re-invite you.";
inline constexpr std::string_view kTokenMissing =
    "Your access token is missing. Use \"Register again\" to set up this Mac.";

namespace detail {

// Locks the identity slot, fills it from the keychain unless it holds person_id's identity,
// and runs use on it with the lock held. A failed read leaves the slot as it was.
[[nodiscard]] std::expected<void, std::string> visit_identity(
    std::string_view person_id, const std::function<void(const core::Identity&)>& use);

template <typename T>
struct IsTextExpected : std::false_type {};
template <typename U>
struct IsTextExpected<std::expected<U, std::string>> : std::true_type {};

}  // namespace detail

// Runs operation(const core::Identity&) with person_id's identity, read from the keychain only
// when the cache holds no identity for that person (the read replaces, and wipes, what the
// cache held). Keep the operation free of relay requests: the identity lock is held while it
// runs. Fails with kLockError, or kIdentityMissing (key_store_problem()'s sentence instead when
// the key store itself cannot be used); otherwise returns the operation's result,
// as std::expected<OperationResult, std::string> (an operation that already returns
// std::expected<U, std::string> gives exactly that type).
template <typename Operation>
auto with_identity(std::string_view person_id, Operation&& operation) {
  using OperationResult = std::invoke_result_t<Operation&, const core::Identity&>;
  if constexpr (std::is_void_v<OperationResult>) {
    return detail::visit_identity(person_id, [&](const core::Identity& id) { operation(id); });
  } else {
    using Out = std::conditional_t<detail::IsTextExpected<OperationResult>::value, OperationResult,
                                   std::expected<OperationResult, std::string>>;
    std::optional<OperationResult> result;
    auto looked_up = detail::visit_identity(
        person_id, [&](const core::Identity& id) { result.emplace(operation(id)); });
    if (!looked_up) return Out(std::unexpect, std::move(looked_up.error()));
    return Out(std::move(*result));
  }
}

// The relay access token of person_id: from the token cache, or else read from the keychain
// and cached (replacing what the cache held), all under the token lock. Fails with kLockError,
// or kTokenMissing when the keychain has no readable token (key_store_problem()'s sentence
// when the key store itself cannot be used); a failure leaves the cache as it
// was.
[[nodiscard]] std::expected<core::SecretString, std::string> token_for(std::string_view person_id);

// The cached token when the token cache holds one for person_id (a copy that wipes itself).
[[nodiscard]] std::optional<core::SecretString> cached_token(std::string_view person_id);
// Puts (person_id, token) into the token cache, replacing and wiping what it held.
void cache_token(std::string_view person_id, core::SecretString token);

// Empties the identity cache (wiping the identity), then the token cache. Run after every
// change of the account on this machine. Never fails.
void clear_caches();

}  // namespace lockwell::commands
