/*
 * Keeps secrets in the desktop's secret service with one blocking libsecret call per operation.
 * Store, lookup and erase each look for a session bus first, turn the attributes into a hash table
 * that borrows their text, and pass it on with the one static schema, so what was stored is found
 * again under the same attributes. Errors are freed unread: a failure shows only as false, as no
 * value, or not at all for erase.
 */
#include "platform/linux/libsecret_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zarn::platform::linux_impl {
namespace {

const SecretSchema* schema() {
  // The entry with a null name ends the attribute list. With SECRET_SCHEMA_NONE the schema's name
  // takes part in matching, so changing it hides the secrets already stored.
  static const SecretSchema kSchema = {"org.zarn.pe.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"endpoint", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"client", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct TableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, TableDeleter>;

// The attributes the schema knows, as libsecret wants them (the table borrows the texts).
Table table(const SecretAttributes& attributes) {
  // No free functions are given, because the texts stay the map's: the attributes must outlive the
  // table. In the calls below the temporary table lives until the synchronous call has returned.
  Table t(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attributes)
    if (name == "kind" || name == "endpoint" || name == "client")
      g_hash_table_insert(t.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  return t;
}

void drop(GError* error) {
  if (error) g_error_free(error);
}

}  // namespace

bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // The error_code form does not throw; a path that cannot be examined counts as no bus.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

bool LibsecretStore::available() {
  return sessionBusReachable();
}

bool LibsecretStore::store(const SecretAttributes& attributes, const std::string& label,
                           const std::string& secret) {
  if (!available()) return false;
  GError* error = nullptr;
  const gboolean ok =
      secret_password_storev_sync(schema(), table(attributes).get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  secret.c_str(), nullptr, &error);
  drop(error);
  return ok;
}

std::optional<std::string> LibsecretStore::lookup(const SecretAttributes& attributes) {
  if (!available()) return std::nullopt;
  GError* error = nullptr;
  gchar* found = secret_password_lookupv_sync(schema(), table(attributes).get(), nullptr, &error);
  drop(error);
  // Null stands for both no match and a failed call, so the caller cannot tell them apart.
  if (!found) return std::nullopt;
  std::string value(found);
  secret_password_free(found);  // wipes the copy libsecret made
  return value;
}

void LibsecretStore::erase(const SecretAttributes& attributes) {
  if (!available()) return;
  GError* error = nullptr;
  secret_password_clearv_sync(schema(), table(attributes).get(), nullptr, &error);
  drop(error);
}

}  // namespace zarn::platform::linux_impl
