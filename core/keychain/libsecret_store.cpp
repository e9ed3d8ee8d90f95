#include "core/keychain/libsecret_store.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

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

SecretStoreResult<ValuePtr> lookup(const Attributes& attributes) {
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));
  return value;
}

// Whether an item exists. A lookup rather than a search: the search path of libsecret 0.20
// leaks an item proxy per result, and the secret it fetches here is wiped at once.
SecretStoreResult<bool> exists(const Attributes& attributes) {
  auto value = lookup(attributes);
  if (!value) return std::unexpected(value.error());
  if (!*value) return false;
  (void)take_bytes(*value);
  return true;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* kSecretsBus = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

// One synchronous Secret Service call (args may be floating; it is consumed).
SecretStoreResult<VariantPtr> call(GDBusConnection* bus, const char* path, const char* interface,
                                   const char* method, GVariant* args, const char* reply_type) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kSecretsBus, path, interface, method, args,
                                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                               -1, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));
  return reply;
}

// Whether an item's attribute table (a{ss}) is exactly what storing with kSchema writes for
// service and account: those two and the schema name that libsecret adds.
bool written_by_us(GVariant* table, const std::string& service, const std::string& account) {
  if (g_variant_n_children(table) != 3) return false;
  const char* value = nullptr;
  return g_variant_lookup(table, "service", "&s", &value) && service == value &&
         g_variant_lookup(table, "account", "&s", &value) && account == value &&
         g_variant_lookup(table, "xdg:schema", "&s", &value) &&
         std::string_view(kSchema.name) == value;
}

// Deletes every item with the service and account attributes except the one just stored in the
// default collection. Storing replaces only an item with exactly our attributes, so an item
// another program wrote for the same pair (secret-tool writes its own schema name, others add
// attributes) would otherwise stay beside ours, and a later read could return either.
// Plain D-Bus calls rather than libsecret's item search, whose 0.20 version leaks an item
// proxy per result.
SecretStoreResult<void> remove_other_items(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));

  auto alias = call(bus.get(), kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias",
                    g_variant_new("(s)", "default"), "(o)");
  if (!alias) return std::unexpected(alias.error());
  const char* default_collection = nullptr;
  g_variant_get(alias->get(), "(&o)", &default_collection);

  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&wanted, "{ss}", "service", service.c_str());
  g_variant_builder_add(&wanted, "{ss}", "account", account.c_str());
  auto found = call(bus.get(), kSecretsPath, "org.freedesktop.Secret.Service", "SearchItems",
                    g_variant_new("(a{ss})", &wanted), "(aoao)");
  if (!found) return std::unexpected(found.error());

  bool kept = false;
  for (gsize list = 0; list < 2; ++list) {  // unlocked items, then locked ones
    VariantPtr paths(g_variant_get_child_value(found->get(), list));
    for (gsize i = 0; i < g_variant_n_children(paths.get()); ++i) {
      const char* item = nullptr;
      g_variant_get_child(paths.get(), i, "&o", &item);
      const std::string_view item_path(item);
      const bool in_default =
          item_path.substr(0, item_path.rfind('/')) == std::string_view(default_collection);
      if (in_default && !kept) {
        auto table =
            call(bus.get(), item, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)");
        if (!table) return std::unexpected(table.error());
        VariantPtr boxed(g_variant_get_child_value(table->get(), 0));
        VariantPtr attributes(g_variant_get_variant(boxed.get()));
        if (g_variant_is_of_type(attributes.get(), G_VARIANT_TYPE("a{ss}")) &&
            written_by_us(attributes.get(), service, account)) {
          kept = true;
          continue;
        }
      }
      auto prompt = call(bus.get(), item, "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)");
      if (!prompt) return std::unexpected(prompt.error());
      const char* prompt_path = nullptr;
      g_variant_get(prompt->get(), "(&o)", &prompt_path);
      if (std::string_view(prompt_path) != "/") {
        return std::unexpected(
            StoreFailure{-1,
                         "another keyring item for this account could not be removed without a "
                         "confirmation; remove it with secret-tool clear service " +
                             service + " account " + account});
      }
    }
  }
  return {};
}

SecretStoreResult<void> put(const Attributes& attributes, std::span<const std::uint8_t> data) {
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
  return remove_other_items(attributes.service(), attributes.account());
}

}  // namespace

SecretStoreResult<void> LibsecretStore::add(std::string_view service, std::string_view account,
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

SecretStoreResult<void> LibsecretStore::update(std::string_view service, std::string_view account,
                                               std::span<const std::uint8_t> data) {
  Attributes attributes(service, account);
  auto found = exists(attributes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(not_found());
  // Storing with the same attributes replaces the existing item's secret.
  return put(attributes, data);
}

SecretStoreResult<SecretBytes> LibsecretStore::read(std::string_view service,
                                                    std::string_view account) {
  auto value = lookup(Attributes(service, account));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(not_found());
  return take_bytes(*value);
}

SecretStoreResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
  Attributes attributes(service, account);
  GError* raw = nullptr;
  gboolean removed = secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure_of(error));
  if (!removed) return std::unexpected(not_found());
  return {};
}

std::optional<std::string> LibsecretStore::unreachable_reason() {
  // Without an address glib would try to autolaunch a bus through X11, which fails (or worse,
  // starts one) on a machine without a desktop; the runtime folder's socket is the other place
  // a session bus lives.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool runtime_bus =
      runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
  if ((!address || !*address) && !runtime_bus) {
    return "this session has no D-Bus session bus (no desktop login)";
  }
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!bus) return "the D-Bus session bus cannot be reached";
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", "org.freedesktop.secrets", 0u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  error.reset(raw);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return std::nullopt;
  }
  return "no Secret Service (such as GNOME Keyring) runs in this D-Bus session";
}

}  // namespace lockwell::core
