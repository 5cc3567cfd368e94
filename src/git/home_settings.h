// The user's own git settings that a contained git carries, read as data from the user's files
// (contained git never reads them itself): those that name no program, file or folder, and the
// names of the user's aliases. Thread-safety: stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::git {

// At most this much of a file the host reads as data: the user's git configuration, a
// repository's state files.
constexpr std::size_t kMaxDataFileBytes = 1 << 20;

// What contained git takes from the user's own git configuration, which it never reads itself:
// the settings above in the order git read them (the later winning), each a key and its value
// (nullopt for a bare key, which git reads as true), and the names of the user's aliases (to say
// why they do not run).
struct HomeGitConfig {
  std::vector<std::pair<std::string, std::optional<std::string>>> settings;
  std::vector<std::string> aliases;
};

// The user's configuration files (the XDG one, then ~/.gitconfig), read as data into a copy in
// `private_folder` that git parses, which is removed again.
HomeGitConfig read_home_git_config(const std::filesystem::path& private_folder);

// One setting as a configuration file holds it ("section.sub.name" under [section "sub"]); empty
// when the key cannot be written back as it was read.
std::string config_file_entry(std::string_view key, const std::optional<std::string>& value);

}  // namespace velkor::git
