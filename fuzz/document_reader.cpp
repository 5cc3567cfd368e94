// The document reader with its recovery of a value followed by stray data: whatever it answers
// is a value the host can write, written and read again it is the same value, and a recovered
// document is rewritten so that the next read answers the same value without recovering again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "store/documents.h"
#include "support/fuzz_support.h"
#include "support/store_documents.h"

namespace {

namespace store = velkor::store;
using velkor::Json;
using velkor::fuzz::check;
using velkor::fuzz::check_same_document;

void check_reads_back(const std::filesystem::path& path, const Json& value, std::string_view form) {
  auto again = store::read_json_stamped(path);
  check(again.ok(), "the host's own document does not read back", again.ok() ? form : again.error());
  check(again->value.has_value(), "the host's own document reads as no document", form);
  check(again->stamp.has_value(), "the host's own document needed a recovery", form);
  check_same_document(*again->value, value, "the host's own document reads back as another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const auto input = velkor::fuzz::as_text(data, size);
  static const std::filesystem::path path = velkor::fuzz::store_runtime_dir() / "document.json";
  velkor::fuzz::put_document(path, input);

  auto read = store::read_json_stamped(path);
  if (!read.ok()) {
    // A refused document stays as it was for its owner to decide about.
    check(velkor::fuzz::file_bytes(path) == input, "a document that does not read was changed");
    return 0;
  }
  if (!read->value) return 0;
  const Json& value = *read->value;

  // Valid JSON: it serialises, and the serialisation parses to the same value.
  auto compact = velkor::dump_compact(value);
  check(compact.ok(), "a value read does not serialise", compact.ok() ? "" : compact.error());
  auto reparsed = velkor::parse_json(*compact);
  check(reparsed.ok(), "the serialisation of a value read does not parse", *compact);
  check_same_document(*reparsed, value, "the serialisation of a value read parses to another value");

  if (!read->stamp) {
    // Recovered: the file now holds the value alone, compactly.
    check(velkor::fuzz::file_bytes(path) == *compact, "a recovered document was not rewritten compactly", *compact);
  } else {
    check(velkor::fuzz::file_bytes(path) == input, "a document read whole was changed");
  }
  check_reads_back(path, value, *compact);

  auto pretty = store::write_json(path, value);
  check(pretty.ok(), "a value read cannot be written pretty", pretty.ok() ? "" : pretty.error());
  check_reads_back(path, value, "pretty form");
  return 0;
}
