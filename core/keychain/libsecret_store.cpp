#include "core/keychain/libsecret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace lockwell::core {
namespace {

// Matching ignores the schema name so that items created by other tools with the same two
// attributes are found (and reported duplicate, read and removed) as ours.
const SecretSchema kSchema = {
    "dev.lockwell.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

constexpr const char* kContentType = "application/octet-stream";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The attribute table for one item; owns the NUL-terminated copies the table points into.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* get() const { return table_.get(); }
  std::string label() const { return service_ + " (" + account_ + ")"; }

 private:
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashTableUnref> table_;
};

StoreFailure failure_of(const ErrorPtr& error) {
  return StoreFailure{error->code, error->message ? error->message : ""};
}

StoreFailure not_found() {
  return StoreFailure{kStatusItemNotFound, status_description(kStatusItemNotFound)};
}

// Copies the value's bytes out and wipes the service's copy (we hold the only reference).
SecretBytes take_bytes(const ValuePtr& value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  SecretBytes copy(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
  wipe(const_cast<gchar*>(bytes), length);
  return copy;
}

StoreResult<ValuePtr> lookup(const Attributes& attributes) {
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));
  return value;
}

// Whether an item exists. A lookup rather than a search: the search path of libsecret 0.20
// leaks an item proxy per result, and the secret it fetches here is wiped at once.
StoreResult<bool> exists(const Attributes& attributes) {
  auto value = lookup(attributes);
  if (!value) return std::unexpected(value.error());
  if (!*value) return false;
  (void)take_bytes(*value);
  return true;
}

StoreResult<void> put(const Attributes& attributes, std::span<const std::uint8_t> data) {
  // The value copies the bytes into libsecret's secure memory, which it wipes when freed.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), kContentType));
  GError* raw = nullptr;
  gboolean stored =
      secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                         attributes.label().c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));
  if (!stored) return std::unexpected(StoreFailure{-1, "the secret service refused the item"});
  return {};
}

}  // namespace

StoreResult<void> LibsecretStore::add(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) {
  Attributes attributes(service, account);
  auto found = exists(attributes);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    return std::unexpected(
        StoreFailure{kStatusDuplicateItem, status_description(kStatusDuplicateItem)});
  }
  return put(attributes, data);
}

StoreResult<void> LibsecretStore::update(std::string_view service, std::string_view account,
                                         std::span<const std::uint8_t> data) {
  Attributes attributes(service, account);
  auto found = exists(attributes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(not_found());
  // Storing with the same attributes replaces the existing item's secret.
  return put(attributes, data);
}

StoreResult<SecretBytes> LibsecretStore::read(std::string_view service, std::string_view account) {
  auto value = lookup(Attributes(service, account));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(not_found());
  return take_bytes(*value);
}

StoreResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
  Attributes attributes(service, account);
  GError* raw = nullptr;
  gboolean removed = secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));
  if (!removed) return std::unexpected(not_found());
  return {};
}

}  // namespace lockwell::core
