// The settings reader and writer over any stored "settings.json" (and, after a NUL byte in the
// input, any "mcp.json"): a read answers a complete object without the retired keys, a second read
// answers the same, and storing what was read and reading again gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "store/documents.h"
#include "store/mcp_store.h"
#include "store/settings.h"
#include "support/fuzz_support.h"
#include "support/store_documents.h"

namespace {

namespace fs = std::filesystem;
namespace store = velkor::store;
using velkor::Json;
using velkor::fuzz::check;
using velkor::fuzz::check_same_document;

// The settings keep the last document they wrote or read, known by its file's stamp. Each run
// starts with that memory pointing at another handle's document, so a file of an earlier run
// whose stamp a new file happens to reuse cannot stand in for the new one; and each run ends the
// same way, so that it frees what it allocated (libFuzzer takes a run that keeps more allocations
// than it frees for a leak, and checks it at great cost).
void point_settings_memory_elsewhere() {
  static const Json decoy = Json{{"decoy", true}};
  auto stored = store::update_settings(velkor::fuzz::other_store_app(), decoy);
  check(stored.ok(), "the decoy settings cannot be stored", stored.ok() ? "" : stored.error());
}

struct SettingsMemoryElsewhereAtEnd {
  SettingsMemoryElsewhereAtEnd() = default;
  SettingsMemoryElsewhereAtEnd(const SettingsMemoryElsewhereAtEnd&) = delete;
  SettingsMemoryElsewhereAtEnd& operator=(const SettingsMemoryElsewhereAtEnd&) = delete;
  ~SettingsMemoryElsewhereAtEnd() { point_settings_memory_elsewhere(); }
};

Json read_settings_ok(std::string_view what) {
  auto read = store::read_settings(velkor::fuzz::store_app());
  check(read.ok(), what, read.ok() ? "" : read.error());
  return std::move(read).value();
}

void check_complete(const Json& document) {
  check(document.is_object(), "the settings read are not an object", velkor::dump_lossy(document));
  static const Json defaults = store::settings_default();
  for (const auto& [key, value] : defaults.items()) {
    check(document.contains(key), "the settings read lack a key", key);
  }
  check(!document.contains("openrouterApiKey") && !document.contains("deepseekApiKey"),
        "the settings read keep a retired key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const auto input = velkor::fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const std::string_view settings_text = input.substr(0, nul);

  const auto& app = velkor::fuzz::store_app();
  static const fs::path runtime = velkor::fuzz::store_runtime_dir();
  static const fs::path settings_file = runtime / "settings.json";
  static const fs::path mcp_file = runtime / "mcp.json";
  point_settings_memory_elsewhere();
  const SettingsMemoryElsewhereAtEnd at_end;
  velkor::fuzz::remove_leftovers();
  velkor::fuzz::put_document(settings_file, settings_text);
  if (nul == std::string_view::npos) {
    velkor::fuzz::remove_document(mcp_file);
  } else {
    velkor::fuzz::put_document(mcp_file, input.substr(nul + 1));
  }

  auto first = store::read_settings(app);
  if (!first.ok()) {
    const std::string& error = first.error();
    // A bare server map at the reader's depth limit makes settings one level too deep to store.
    check(error.starts_with("Failed to read ") || error.starts_with("Failed to parse ") ||
              error == velkor::fuzz::kTooDeepToWrite,
          "a failed settings read says something else", error);
    // A damaged document is set aside by the next store, which then reads back as stored.
    auto stored = store::update_settings(app, store::settings_default());
    check(stored.ok(), "the settings cannot be stored over a damaged document", stored.ok() ? "" : stored.error());
    auto reread = store::read_json(settings_file);
    check(reread.ok(), "settings stored over a damaged document do not read", reread.ok() ? "" : reread.error());
    check_same_document(reread->value_or(store::settings_default()), store::settings_default(),
                        "settings stored over a damaged document read as another value");
    return 0;
  }
  const Json document = std::move(first).value();
  check_complete(document);

  // The mirror of the servers was made if it was missing, and reads.
  auto servers = store::read_json(mcp_file);
  check(servers.ok() && servers->has_value(), "the server store is missing or damaged after a settings read");

  check_same_document(read_settings_ok("a second settings read fails"), document,
                      "a second settings read answers another value");

  auto stored = store::update_settings(app, document);
  if (!velkor::fuzz::readable_when_written(document)) {
    check(!stored.ok() && stored.error() == velkor::fuzz::kTooDeepToWrite, "settings too deep to read were stored");
    return 0;
  }
  check(stored.ok(), "the settings read cannot be stored", stored.ok() ? "" : stored.error());
  check_same_document(*stored, document, "storing the settings read answers another value");
  check_same_document(read_settings_ok("reading stored settings fails"), document,
                      "stored settings read back as another value");
  return 0;
}
