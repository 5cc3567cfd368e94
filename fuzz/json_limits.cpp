// The host's JSON reader against the library's own parser: the same value, or the same words for
// text that is not JSON (the reader quotes bytes that are not UTF-8 as U+FFFD, and a long token
// only in part). The bounded JSON parser against parse_json: with room to spare it must give exactly
// what parse_json gives, whether it counts before building or while building; with tight limits whatever
// it accepts must be parse_json's value, within the limits by the estimate, and the walk that counts
// first may refuse more than the builder (it counts an escape's bytes) but never less.
#include "common/json_limits.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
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

// The library's parser, building its own value.
struct LibraryReader {
  Json out;
  nlohmann::detail::json_sax_dom_parser<Json> dom{out, false};
  std::string error;
  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom.number_float(v, s); }
  bool string(std::string& v) { return dom.string(v); }
  bool binary(Json::binary_t& v) { return dom.binary(v); }
  bool start_object(std::size_t n) { return dom.start_object(n); }
  bool key(std::string& k) { return dom.key(k); }
  bool end_object() { return dom.end_object(); }
  bool start_array(std::size_t n) { return dom.start_array(n); }
  bool end_array() { return dom.end_array(); }
  bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

std::string typed(const Json& value) {
  return velkor::dump_lossy(value) + " " + std::to_string(static_cast<int>(value.type()));
}

std::string answer(const velkor::Result<Json>& parsed, std::string_view prefix = {}) {
  return parsed.ok() ? "ok " + velkor::dump_lossy(*parsed) : "error " + std::string(prefix) + parsed.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fz::as_text(data, size);
  if (text.size() <= 100) {
    // Short enough that the reader quotes every byte the library does (nesting past the host's
    // depth is the host's own refusal).
    LibraryReader reader;
    const bool read = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    const auto ours = velkor::parse_json(text);
    if (ours.ok() || ours.error() != "recursion limit exceeded") {
      const std::string theirs = read ? "ok " + typed(reader.out) : "error " + velkor::utf8_lossy(reader.error);
      const std::string mine = ours.ok() ? "ok " + typed(*ours) : "error " + velkor::utf8_lossy(ours.error());
      fz::check(mine == theirs, "the reader answers apart from the library's parser", text);
    }
  }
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
