/*
 * Tells the remotes a worker made from the user's by keeping one process-wide list of repository,
 * name and addresses, mirrored in a JSON file. Loading replaces the list with what the file holds,
 * so it has to come before the first judged run. Judging matches the list against the
 * configuration as it stood before the run, marks the matches in the change set and passes that to
 * judge. When nothing is refused, the next list is built on a copy, written out, and only then
 * takes the old one's place. One lock is held through all of this, file writes included.
 */
#include "git/worker_remotes.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "git/config_file.h"
#include "os/beneath.h"
#include "store/documents.h"

namespace velkor::git {
namespace {

namespace fs = std::filesystem;

// More than any workspace's repositories hold; a record this full takes no more remotes.
constexpr std::size_t kMaxRecordedRemotes = 4096;

// A repository, by its common folder: the path, and the identity that still tells it when the
// workspace is moved.
struct Repository {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  // Either the path or the device and inode pair is enough, so a folder recorded as /a/r with
  // inode 77 still matches at /b/r. An inode of 0 means the folder could not be examined; without
  // that test two such folders would pass as one.
  bool same(const Repository& other) const {
    return path == other.path || (inode != 0 && device == other.device && inode == other.inode);
  }
};

// Every address of a remote, in the order git reads them: "url {value}" and "pushurl {value}".
using Addresses = std::vector<std::string>;

struct Recorded {
  Repository repository;
  std::string name;
  Addresses addresses;
};

// The lock covers every other field, and both the loading and the judging function hold it from
// start to end.
struct Record {
  std::mutex lock;
  std::vector<Recorded> remotes;
  fs::path file;                      // empty: kept in memory alone (no data folder, or the unit tests)
  std::optional<std::string> unread;  // why the record in `file` could not be read
};

Record& record() {
  static Record kept;
  return kept;
}

// A text as the record keeps it: itself where it is UTF-8, else its bytes in hex under "hex".
Json text_json(const std::string& text) {
  // A JSON string holds Unicode text, while a path or an address may be any bytes.
  if (utf8_valid(text)) return text;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The byte must be unsigned, or one above 127 could give a negative index. 0xE9 gives digits 14
  // and 9, written "e9".
  for (const unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return Json{{"hex", hex}};
}

// The inverse of text_json: "e9" becomes 14 * 16 + 9 = 233, the byte 0xE9. Any other shape, an odd
// number of digits or a character that is not a hex digit gives nullopt, never a shortened text.
std::optional<std::string> json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || !value.contains("hex") || !value["hex"].is_string()) return std::nullopt;
  const std::string hex = value["hex"].get<std::string>();
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!is_ascii_hex_digit(hex[i]) || !is_ascii_hex_digit(hex[i + 1])) return std::nullopt;
    text += static_cast<char>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1]));
  }
  return text;
}

Json record_json(const std::vector<Recorded>& remotes) {
  Json list = Json::array();
  for (const Recorded& remote : remotes) {
    Json addresses = Json::array();
    for (const std::string& address : remote.addresses) addresses.push_back(text_json(address));
    list.push_back({{"repository", text_json(remote.repository.path)},
                    {"device", static_cast<std::uint64_t>(remote.repository.device)},
                    {"inode", static_cast<std::uint64_t>(remote.repository.inode)},
                    {"name", text_json(remote.name)},
                    {"addresses", std::move(addresses)}});
  }
  return Json{{"remotes", std::move(list)}};
}

// One bad entry fails the whole record: skipping it would make a worker's remote count as the
// user's.
Result<std::vector<Recorded>> parse_record(const Json& value) {
  if (!value.is_object() || !value.contains("remotes") || !value["remotes"].is_array()) {
    return err("it holds no list of remotes");
  }
  std::vector<Recorded> remotes;
  for (const Json& entry : value["remotes"]) {
    Recorded remote;
    // The order matters: is_object is tested first, so the lookups after it run only on an object.
    // A missing, negative or fractional device or inode fails the test, which is why the
    // conversions below need no check of their own.
    const bool shaped = entry.is_object() && entry.contains("repository") && entry.contains("name") &&
                        entry.contains("addresses") && entry["addresses"].is_array() &&
                        entry.value("device", Json()).is_number_unsigned() &&
                        entry.value("inode", Json()).is_number_unsigned();
    const auto path = shaped ? json_text(entry["repository"]) : std::nullopt;
    const auto name = shaped ? json_text(entry["name"]) : std::nullopt;
    if (!path || !name) return err("an entry is not a remote's");
    remote.repository = {*path, static_cast<dev_t>(entry["device"].get<std::uint64_t>()),
                         static_cast<ino_t>(entry["inode"].get<std::uint64_t>())};
    remote.name = *name;
    for (const Json& address : entry["addresses"]) {
      const auto text = json_text(address);
      if (!text) return err("an address is not text");
      remote.addresses.push_back(*text);
    }
    remotes.push_back(std::move(remote));
  }
  return remotes;
}

// The repository of a git folder: its common folder beneath the workspace.
Repository repository_of(const fs::path& tree, const FolderChanges& folder) {
  Repository repository;
  const fs::path path = tree / (folder.common_folder.empty() ? folder.folder : folder.common_folder);
  // Paths are compared as plain strings, so "r/./.git" and "r/.git" must be brought to one
  // spelling first.
  repository.path = path.lexically_normal().string();
  const os::OpenedFd held = os::open_real_folder(path.lexically_normal());
  struct stat st {};
  // When the folder cannot be opened or examined, device and inode stay 0 and the repository is
  // known by its path alone.
  if (held.ok() && ::fstat(held.fd.get(), &st) == 0) {
    repository.device = st.st_dev;
    repository.inode = st.st_ino;
  }
  return repository;
}

bool config_name(std::string_view name) {
  return name == "config" || name == "config.worktree" || name.ends_with("/config") ||
         name.ends_with("/config.worktree");
}

// The remotes of every configuration file in `files`, each with its addresses. A file git cannot
// read names none (its change is refused by the judge).
std::map<std::string, Addresses> remotes_in(const std::vector<std::pair<std::string, Entry>>& files) {
  std::map<std::string, Addresses> remotes;
  for (const auto& [name, entry] : files) {
    if (!config_name(name) || entry.type != Entry::Type::kFile || !entry.whole) continue;
    auto settings = parse_config(entry.bytes);
    if (!settings) continue;
    for (const ConfigSetting& setting : *settings) {
      const ConfigKey key = split_config_key(setting.key);
      if (key.section != "remote" || !key.has_subsection) continue;
      // The lookup creates the entry even when the remote has no address, so one with only a
      // refspec still counts as present. Addresses from several files are appended in the order of
      // the files.
      Addresses& addresses = remotes[std::string(key.subsection)];
      if ((key.name == "url" || key.name == "pushurl") && setting.value) {
        addresses.push_back(std::string(key.name) + " " + *setting.value);
      }
    }
  }
  return remotes;
}

bool changes_configuration(const FolderChanges& folder) {
  for (const Change& change : folder.changes) {
    if (config_name(change.path)) return true;
  }
  return false;
}

// The record as it stands once the run that left `folders` is applied. Answers whether it changed.
bool bring_up_to_date(std::vector<Recorded>& remotes, const ChangeSet& changes, const std::vector<Repository>& of) {
  bool changed = false;
  // `of` runs parallel to changes.folders: of[f] is the repository of folder f.
  for (std::size_t f = 0; f < changes.folders.size(); ++f) {
    const FolderChanges& folder = changes.folders[f];
    // A repository the run made has only remotes of the worker's making, which later runs find as
    // they are: git clone's origin keeps the address it was cloned from.
    if (!folder.existed_before) continue;
    const auto before = remotes_in(folder.before_files);
    const auto after = remotes_in(folder.after_files);
    const std::set<std::string> worker(folder.worker_remotes.begin(), folder.worker_remotes.end());
    const auto seen = [&](const std::string& name) { return before.contains(name) || after.contains(name); };
    // Recorded names found before or after the run are dropped here and added again below, so none
    // is listed twice. This reports a change even when a worker's remote kept its addresses. A
    // name found in neither is left alone.
    const auto gone = std::erase_if(
        remotes, [&](const Recorded& remote) { return remote.repository.same(of[f]) && seen(remote.name); });
    changed = changed || gone > 0;
    // With origin (the user's) and w (the worker's) before, and origin, w and n after, origin is
    // skipped while w and n are recorded with their new addresses.
    for (const auto& [name, addresses] : after) {
      if (before.contains(name) && !worker.contains(name)) continue;  // the user's
      remotes.push_back({of[f], name, addresses});
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Result<void> use_worker_remotes_record(const fs::path& file) {
  Record& kept = record();
  const std::lock_guard guard(kept.lock);
  // Everything is reset before the file is read, so each early return leaves an empty list tied to
  // the new path.
  kept.file = file;
  kept.remotes.clear();
  kept.unread.reset();
  const auto fail = [&](const std::string& why) -> Result<void> {
    kept.unread = "The record of the remotes workers added (" + file.string() + ") could not be read: " + why;
    return err(*kept.unread);
  };
  if (file.empty()) return ok();
  auto read = store::read_json(file);
  if (!read.ok()) return fail(read.error());
  if (!*read) return ok();
  auto remotes = parse_record(**read);
  if (!remotes) return fail(remotes.error());
  kept.remotes = std::move(*remotes);
  return ok();
}

void keep_worker_remotes(const app::App& app) {
  const auto data = app.app_data_dir();
  if (!data.ok()) {
    std::fprintf(stderr, "[git] The record of the remotes workers added has no place: %s\n", data.error().c_str());
    return;
  }
  if (auto used = use_worker_remotes_record(*data / kWorkerRemotesFile); !used.ok()) {
    std::fprintf(stderr, "[git] %s\n", used.error().c_str());
  }
}

Verdict judge_remembering_remotes(ChangeSet& changes, const fs::path& tree) {
  Record& kept = record();
  const std::lock_guard guard(kept.lock);
  std::vector<Repository> of;
  for (FolderChanges& folder : changes.folders) {
    of.push_back(repository_of(tree, folder));
    for (const auto& [name, addresses] : remotes_in(folder.before_files)) {
      for (const Recorded& remote : kept.remotes) {
        // The address lists must be equal in content and order: recorded as "url a" but now "url
        // b", the remote is not marked as the worker's.
        if (remote.name == name && remote.addresses == addresses && remote.repository.same(of.back())) {
          folder.worker_remotes.push_back(name);
          // Two entries may match, one by path and one by identity; stopping here adds the name
          // once.
          break;
        }
      }
    }
  }
  Verdict verdict = judge(changes);
  if (!verdict.refused.empty()) return verdict;
  for (const FolderChanges& folder : changes.folders) {
    // Runs that leave configuration files alone still pass while the record is unread.
    if (kept.unread && folder.existed_before && changes_configuration(folder)) {
      verdict.refused.push_back({folder.folder, "config", *kept.unread});
      return verdict;
    }
  }
  // Working on a copy leaves the list in memory as it was when the run is refused below.
  std::vector<Recorded> remotes = kept.remotes;
  if (!bring_up_to_date(remotes, changes, of)) return verdict;
  const auto refuse = [&](const std::string& why) {
    verdict.refused.push_back(
        {"", "the run's changes", "the record of the remotes workers added could not be kept: " + why});
    return verdict;
  };
  // Exactly 4096 remotes are accepted; 4097 refuse the run.
  if (remotes.size() > kMaxRecordedRemotes) {
    return refuse("it holds " + std::to_string(kMaxRecordedRemotes) + " remotes, as many as it may");
  }
  if (!kept.file.empty()) {
    if (auto written = store::write_json_compact(kept.file, record_json(remotes)); !written.ok()) {
      return refuse(written.error());
    }
  }
  // Replaced only after the write succeeded, so memory never runs ahead of the file.
  kept.remotes = std::move(remotes);
  return verdict;
}

}  // namespace velkor::git
