// The user's credential store on Linux: the freedesktop Secret Service on the session bus (gnome-keyring,
// KeePassXC and others), reached through libsecret. One generic secret per service and account, under a
// schema of the host's own, in the user's default collection.
// Thread-safe: calls are serialised by a lock of this module; each call blocks its thread until the
// service answers or kCallTimeoutMs pass, and never longer (a prompt nobody answers is cancelled).
//
// Failures are answered as descriptions:
// - "Couldn't access platform secure storage: {message}" when there is no session bus, no owner of the
//   Secret Service name, the connection broke, the collection stayed locked, or the call timed out;
// - "Platform secure storage failure: {message}" for any other failure the service reports;
// - "Entry is matched by {n} credentials: {object paths}" when a lookup finds more than one item;
// - "Data is not UTF-8 encoded" when the stored secret is not UTF-8 text;
// - "Attribute service is invalid: cannot be empty" / "Attribute user is invalid: cannot be empty" (and
//   "... cannot contain a NUL character"), checked before any D-Bus traffic.
// The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else the socket "bus" under XDG_RUNTIME_DIR;
// no bus is ever started on the host's behalf. Secrets never appear in a description or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::keychain {

// The schema name stored in each item's "xdg:schema" attribute, beside "service" and "account".
inline constexpr std::string_view kSecretSchemaName = "com.velkor.desktop.Secret";

// How long one call may wait for the service, from connecting to the last reply. Builds with test hooks
// read VELKOR_TEST_SECRET_TIMEOUT_MS instead when it is set.
inline constexpr int kSecretCallTimeoutMs = 60'000;

// Stores the secret as the item for service and account, replacing the secret of an item with the same
// attributes in the default collection.
Result<void> secret_store(std::string_view service, std::string_view account, std::string_view secret);

// The secret of the one item for service and account in any collection; nullopt when there is none.
// A locked collection is asked to unlock (the service may prompt the user).
Result<std::optional<std::string>> secret_lookup(std::string_view service, std::string_view account);

// Removes every item for service and account; no item is success.
Result<void> secret_delete(std::string_view service, std::string_view account);

}  // namespace velkor::keychain
