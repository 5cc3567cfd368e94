// The bounded JSON parser against the library's own: with room to spare it must give exactly what
// parse_json gives, whether it counts before building or while building; with tight limits whatever
// it accepts must be parse_json's value, within the limits by the estimate, and the walk that counts
// first may refuse more than the builder (it counts an escape's bytes) but never less.
#include "common/json_limits.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_support.h"

namespace {

using velkor::Json;
using velkor::JsonBounds;
namespace fz = velkor::fuzz;

JsonBounds bounds(std::size_t max_values, std::size_t max_parsed_bytes, bool count_first) {
  JsonBounds b{.subject = "message", .invalid_prefix = "invalid: "};
  b.limits.max_values = max_values;
  b.limits.max_parsed_bytes = max_parsed_bytes;
  b.limits.count_first_from_bytes = count_first ? 0 : SIZE_MAX;
  return b;
}

std::string answer(const velkor::Result<Json>& parsed, std::string_view prefix = {}) {
  return parsed.ok() ? "ok " + velkor::dump_lossy(*parsed) : "error " + std::string(prefix) + parsed.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fz::as_text(data, size);
  const std::string library = answer(velkor::parse_json(text), "invalid: ");
  for (const bool count_first : {false, true}) {
    const auto roomy = velkor::parse_json_bounded(text, bounds(SIZE_MAX, SIZE_MAX, count_first));
    fz::check(answer(roomy) == library, "with room to spare the answer differs from parse_json's", text);
  }

  constexpr std::size_t kValues = 12;
  constexpr std::size_t kBytes = 1024;
  const auto built = velkor::parse_json_bounded(text, bounds(kValues, kBytes, false));
  const auto counted = velkor::parse_json_bounded(text, bounds(kValues, kBytes, true));
  for (const auto* parsed : {&built, &counted}) {
    if (parsed->ok()) {
      fz::check(answer(*parsed) == library, "an accepted value differs from parse_json's", text);
      fz::check(velkor::json_parsed_bytes(**parsed) <= kBytes, "an accepted value is over the estimate's limit", text);
    } else if (!parsed->refused()) {
      fz::check("error " + parsed->error() == library, "text that is not JSON is worded apart from parse_json", text);
    }
  }
  fz::check(!counted.ok() || built.ok(), "counting first accepted what the builder refused", text);
  return 0;
}
