// The front end's secrets (above all the API keys of its own model providers) in the user's credential
// store, addressed by the service and account the front end chooses. The host adds no naming, encryption
// or cache of its own and keeps no copy anywhere else. Thread-safety: any thread; calls are serialised
// by the credential store module and block for at most its call timeout.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace velkor::store {

// Every failure is "{command} failed: {description}" with the credential store's description (see
// keychain/secret_service.h), e.g. "byok_secret_get failed: Attribute service is invalid: cannot be empty".

// Stores or replaces the secret of the entry.
Result<void> byok_secret_set(const std::string& service, const std::string& account, const std::string& secret);

// The entry's secret; nullopt when the entry does not exist.
Result<std::optional<std::string>> byok_secret_get(const std::string& service, const std::string& account);

// Removes the entry; an entry that does not exist is success.
Result<void> byok_secret_delete(const std::string& service, const std::string& account);

}  // namespace velkor::store
