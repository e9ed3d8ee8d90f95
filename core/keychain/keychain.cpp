/*
 * Maps the identity, pending-identity and token items onto a SecretStore keyed by service name and
 * person id. Writes try add and fall back to update on a duplicate, so storing creates or
 * overwrites. Reads turn store failures into kKeychain errors carrying the store's detail, then
 * check UTF-8 and trim before parsing. The pending calls differ from the identity calls only in
 * service name, and in load_pending treating not found as absent.
 */
#include "core/keychain/keychain.h"

#include "core/text.h"

namespace lockwell::core {
namespace {

Error keychain_error(const StoreFailure& failure) {
  // The store's status is dropped and only its detail reaches the message, e.g. "keychain:
  // locked".
  return Error(ErrorKind::kKeychain, failure.detail());
}

// An identity item's data: UTF-8, trimmed, an age identity (kInvalidIdentity otherwise).
Result<Identity> identity_from(const SecretBytes& data) {
  std::string_view text = data.view();
  // Checked first, so bytes that are not UTF-8 give kInvalidIdentity before trim sees them.
  if (!core::is_valid_utf8(text)) return std::unexpected(Error(ErrorKind::kInvalidIdentity));
  return Identity::from_text(trim(text));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<void> Keychain::write(std::string_view service, std::string_view account,
                             std::span<const std::uint8_t> data) {
  auto added = store_.add(service, account, data);
  // Only a duplicate leads to update; any other add failure is reported as it is.
  if (!added && added.error().status == kStatusDuplicateItem) {
    added = store_.update(service, account, data);
  }
  if (!added) return std::unexpected(keychain_error(added.error()));
  return {};
}

Result<void> Keychain::store(std::string_view person_id, const Identity& identity) {
  SecretString text = identity.expose_secret();  // wiped when it goes out of scope
  return write(kIdentityService, person_id, bytes_of(text.view()));
}

Result<Identity> Keychain::load(std::string_view person_id) {
  return load_identity_item(kIdentityService, person_id);
}

// load_pending does not use this helper, because it must tell not found apart before the failure
// becomes kKeychain.
Result<Identity> Keychain::load_identity_item(std::string_view service,
                                              std::string_view person_id) {
  auto data = store_.read(service, person_id);  // SecretBytes: wiped on release
  if (!data) return std::unexpected(keychain_error(data.error()));
  return identity_from(*data);
}

Result<void> Keychain::delete_identity(std::string_view person_id) {
  auto removed = store_.remove(kIdentityService, person_id);
  if (!removed) return std::unexpected(keychain_error(removed.error()));
  return {};
}

Result<void> Keychain::store_pending(std::string_view person_id, const Identity& identity) {
  SecretString text = identity.expose_secret();  // wiped when it goes out of scope
  return write(kPendingIdentityService, person_id, bytes_of(text.view()));
}

Result<std::optional<Identity>> Keychain::load_pending(std::string_view person_id) {
  auto data = store_.read(kPendingIdentityService, person_id);  // wiped on release
  if (!data) {
    // Not found means no rotation is in progress and becomes an empty optional; other store
    // failures stay errors.
    if (data.error().status == kStatusItemNotFound) return std::optional<Identity>();
    return std::unexpected(keychain_error(data.error()));
  }
  auto identity = identity_from(*data);
  // A pending item holding no valid identity is reported as an error, not treated as absent.
  if (!identity) return std::unexpected(identity.error());
  return std::optional<Identity>(std::move(*identity));
}

Result<void> Keychain::delete_pending(std::string_view person_id) {
  auto removed = store_.remove(kPendingIdentityService, person_id);
  if (!removed) return std::unexpected(keychain_error(removed.error()));
  return {};
}

Result<void> Keychain::store_token(std::string_view person_id, std::string_view token) {
  return write(kTokenService, person_id, bytes_of(token));
}

Result<SecretString> Keychain::load_token(std::string_view person_id) {
  auto data = store_.read(kTokenService, person_id);
  if (!data) return std::unexpected(keychain_error(data.error()));
  std::string_view text = data->view();
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(Error(ErrorKind::kKeychain, "token is not valid UTF-8"));
  }
  // Trimming can leave an empty token, which is returned as a value, not as an error.
  return SecretString(trim(text));
}

Result<void> Keychain::delete_token(std::string_view person_id) {
  auto removed = store_.remove(kTokenService, person_id);
  if (!removed) return std::unexpected(keychain_error(removed.error()));
  return {};
}

}  // namespace lockwell::core
