// Reads the entries of a git folder the way the judge sees them (change_set.h): never through a
// link, a file's first kJudgedBytes, and a loose object inflated and hashed whole, however large,
// in bounded memory. Both checks read through it. Thread-safety: stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "git/change_set.h"

namespace velkor::git {

// `name` within `folder`, '/' between them; either alone when the other is empty.
std::string join(std::string_view folder, std::string_view name);

// A loose object's place in a git folder: objects/{2 hex}/{38 or 62 hex}, in the lower case git
// names objects by. The judge reads an object's hash for such a name alone.
bool loose_object_path(std::string_view path);

// The entry `name` of the folder held by `folder_fd`, or nullopt when there is none. A file under
// a git folder's objects/??/ is hashed when `loose_object` is set, with SHA-256 when `sha256`.
// An error (the system's text) when it is there but cannot be read.
Result<std::optional<Entry>> read_entry(int folder_fd, const std::string& name, bool loose_object = false,
                                        bool sha256 = false);

// The object id (lower-case hex) of the loose object file open at `fd`: the hash of its inflated
// bytes, which must begin with a git object header ("blob 12\0", "tree", "commit" or "tag") whose
// size is what follows it. nullopt for anything else, or a read failure.
std::optional<std::string> loose_object_id(int fd, bool sha256);

}  // namespace velkor::git
