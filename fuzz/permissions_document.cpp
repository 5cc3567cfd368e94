// The permissions sanitiser over any JSON value, and the permissions reader over any stored
// document: the sanitiser answers exactly the ten groups, each a valid state taken from the input
// where the input had one, and sanitising its own answer changes nothing; the reader answers a
// readable document as stored, and replaces a damaged one by the document that refuses everything.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "store/documents.h"
#include "store/permissions.h"
#include "support/fuzz_support.h"
#include "support/store_documents.h"

namespace {

namespace fs = std::filesystem;
namespace store = velkor::store;
using velkor::Json;
using velkor::fuzz::check;
using velkor::fuzz::check_same_document;

bool is_state(const Json& value) {
  return value.is_string() &&
         (value == store::kPermissionGranted || value == store::kPermissionPrompt || value == store::kPermissionDenied);
}

void check_sanitiser(const Json& input) {
  const Json document = store::sanitize_permissions(input);
  check(document.is_object() && document.size() == store::kPermissionGroups.size(),
        "a sanitised document does not hold exactly the groups", velkor::dump_lossy(document));
  for (const auto& group : store::kPermissionGroups) {
    const Json* value = velkor::json_member(document, group.key);
    check(value != nullptr && is_state(*value), "a sanitised group holds no valid state", group.key);
    const Json* given = velkor::json_member(input, group.key);
    const bool kept = given != nullptr && is_state(*given);
    check(kept ? *value == *given : *value == store::kPermissionGranted,
          "a sanitised group holds another state than the input's", group.key);
  }
  check_same_document(store::sanitize_permissions(document), document, "sanitising a sanitised document changes it");
}

void check_reader(std::string_view text) {
  const auto& app = velkor::fuzz::store_app();
  static const fs::path path = velkor::fuzz::store_runtime_dir() / std::string(store::kPermissionsFileName);
  velkor::fuzz::remove_leftovers();
  // What the document reader makes of the text, then the permissions reader on the same text.
  velkor::fuzz::put_document(path, text);
  const auto plain = store::read_json(path);
  velkor::fuzz::put_document(path, text);
  auto read = store::read_permissions(app);
  check(read.ok(), "reading the permissions fails", read.ok() ? "" : read.error());

  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    set_aside |= entry.path().filename().string().starts_with("permissions.corrupt.");
  }
  if (!plain.ok()) {
    check_same_document(*read, store::permissions_all_denied(), "a damaged document is not replaced by refusals");
    check(set_aside, "a damaged document was not set aside");
  } else {
    check(!set_aside, "a readable document was set aside");
    check_same_document(*read, plain->value_or(store::permissions_default()),
                        "the permissions read are not the document stored");
  }
  auto again = store::read_json(path);
  check(again.ok() && again->has_value(), "the permissions document does not read after a read");
  check_same_document(**again, *read, "the permissions document holds another value than the one read");

  // What the front end stores is the sanitised form, which then reads back as stored.
  const Json sanitised = store::sanitize_permissions(*read);
  auto written = store::write_permissions(app, sanitised);
  check(written.ok(), "sanitised permissions cannot be stored", written.ok() ? "" : written.error());
  auto stored = store::read_permissions(app);
  check(stored.ok(), "stored permissions do not read", stored.ok() ? "" : stored.error());
  check_same_document(*stored, sanitised, "stored permissions read back as another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const auto text = velkor::fuzz::as_text(data, size);
  if (auto value = velkor::parse_leading_json(text); value.ok()) check_sanitiser(*value);
  check_reader(text);
  return 0;
}
