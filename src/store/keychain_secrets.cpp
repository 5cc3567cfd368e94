/*
 * Passes each secret operation straight to the keychain and routes its result through one helper,
 * so a failure names the command that hit it.
 */
#include "store/keychain_secrets.h"

#include "keychain/secret_service.h"

namespace velkor::store {
namespace {

template <class T>
Result<T> named(const char* command, Result<T> result) {
  if (result.ok()) return result;
  // For example, "locked" from a lookup becomes "byok_secret_get failed: locked".
  return err(std::string(command) + " failed: " + std::move(result).error());
}

}  // namespace

Result<void> byok_secret_set(const std::string& service, const std::string& account, const std::string& secret) {
  return named("byok_secret_set", keychain::secret_store(service, account, secret));
}

// An empty optional in a successful result passes through unchanged, without the prefix.
Result<std::optional<std::string>> byok_secret_get(const std::string& service, const std::string& account) {
  return named("byok_secret_get", keychain::secret_lookup(service, account));
}

Result<void> byok_secret_delete(const std::string& service, const std::string& account) {
  return named("byok_secret_delete", keychain::secret_delete(service, account));
}

}  // namespace velkor::store
