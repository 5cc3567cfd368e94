// The front end's files, compiled into the executable and served to the windows by the shell.
// Read-only data; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkor::shell {

struct EmbeddedAsset {
  const char* path;  // relative to the front end's root, "/"-separated; nullptr ends the table
  const unsigned char* data;
  std::size_t size;
};

// The table of every embedded file, ended by an entry whose path is nullptr.
const EmbeddedAsset* embedded_assets();

// The bytes of one embedded file ("index.html"; a leading "/" is ignored), if it exists.
std::optional<std::string_view> find_embedded_asset(std::string_view path);

}  // namespace velkor::shell
