#include "git/worker_remotes.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "git/config_file.h"

namespace velkor::git {
namespace {

// (git folder's place, remote name) -> the address the worker gave it.
using Remembered = std::map<std::pair<std::string, std::string>, std::string>;

struct Memory {
  std::mutex lock;
  Remembered remotes;
};

Memory& memory() {
  static Memory kept;
  return kept;
}

std::string place_of(const std::filesystem::path& tree, const FolderChanges& folder) {
  return (tree / (folder.common_folder.empty() ? folder.folder : folder.common_folder)).lexically_normal().string();
}

// The address each remote has in the configuration as it was before the run.
std::map<std::string, std::string> addresses_before(const FolderChanges& folder) {
  std::map<std::string, std::string> addresses;
  for (const auto& [name, entry] : folder.before_files) {
    if (name != "config" || entry.type != Entry::Type::kFile || !entry.whole) continue;
    auto settings = parse_config(entry.bytes);
    if (!settings) continue;
    for (const ConfigSetting& setting : *settings) {
      const ConfigKey key = split_config_key(setting.key);
      if (key.section == "remote" && key.has_subsection && key.name == "url" && setting.value) {
        addresses[std::string(key.subsection)] = *setting.value;
      }
    }
  }
  return addresses;
}

}  // namespace

Verdict judge_remembering_remotes(ChangeSet& changes, const std::filesystem::path& tree) {
  Memory& kept = memory();
  {
    const std::lock_guard guard(kept.lock);
    for (FolderChanges& folder : changes.folders) {
      const std::string place = place_of(tree, folder);
      for (const auto& [name, address] : addresses_before(folder)) {
        const auto found = kept.remotes.find({place, name});
        if (found != kept.remotes.end() && found->second == address) folder.worker_remotes.push_back(name);
      }
    }
  }
  Verdict verdict = judge(changes);
  const std::lock_guard guard(kept.lock);
  for (const Verdict::AddedRemote& added : verdict.added_remotes) {
    kept.remotes[{place_of(tree, changes.folders[added.folder]), added.name}] = added.url;
  }
  return verdict;
}

}  // namespace velkor::git
