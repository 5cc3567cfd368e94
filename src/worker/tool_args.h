// How a worker tool reads a required argument: whatever reader finds the value (a text, an
// integer, the first of two keys), a value it does not find is the tool's own "Missing ..." text,
// which the worker sees unchanged. Every tool reads its required arguments through here.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace velkor::worker {

// The value a reader found, or the error `missing` when it found none.
template <class T>
Result<T> required_arg(std::optional<T> found, std::string_view missing) {
  if (!found) return err(std::string(missing));
  return std::move(*found);
}

// A required text: the JSON string under `key`, taken as sent (an empty one counts); absent or of
// another kind, the error `missing`.
Result<std::string> required_text(const Json& args, std::string_view key, std::string_view missing);

// The JSON string under the first of the two keys that holds one, taken as sent; none when
// neither does.
std::optional<std::string> text_under(const Json& args, std::string_view first, std::string_view then);

// The folder a listing tool was asked for: "." (the default root) when "path" is missing, blank,
// or the texts "null" and "undefined" that a model writes for nothing.
std::string listing_path(const Json& args);

// A count argument: a JSON integer of 0 or more; anything else counts as absent.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);

}  // namespace velkor::worker
