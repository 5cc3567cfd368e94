// The one test of "is this folder a git folder", the same as git's own: HEAD (a file naming an
// object id or "ref: refs/...", or a link whose target starts "refs/"), with objects/ and refs/
// beside it, or in the folder its commondir names. Every place the host asks (the check after a
// contained run, the file tools, the read-only binds, the searches for repositories) asks this.
// Thread-safety: pure over the probe it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::git {

// What the test reads of one folder. Implemented over the disk (descriptor-relative, never
// through a link) and over a run's private layer as it would look merged.
class FolderProbe {
 public:
  virtual ~FolderProbe() = default;
  struct Entry {
    enum class Kind { kFile, kFolder, kLink, kOther };
    Kind kind = Kind::kOther;
    std::uint32_t mode = 0;
    std::string bytes;  // a file's first bytes (at most the limit asked), a link's target
  };
  // The entry `name` of this folder, nullopt when there is none.
  virtual std::optional<Entry> entry(std::string_view name, std::size_t limit) const = 0;
  // A probe of the folder a commondir or a ".git" file names (`path` as written there, relative
  // to this folder unless absolute); nullptr when it cannot be reached.
  virtual std::unique_ptr<FolderProbe> folder(std::string_view path) const = 0;
};

// Whether git would take the probed folder for a git folder.
bool is_git_folder(const FolderProbe& folder);

}  // namespace velkor::git
