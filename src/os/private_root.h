// What a contained child's own root holds (namespaces.h, PrivateRoot), planned by the host from
// the files and folders the child's programs need: those alone are there, at the places the host
// has them, with the links on the way to each made as the host has them.
// Thread-safety: any thread; stateless.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "os/namespaces.h"

namespace velkor::os {

// A root holding, read-only: `needed` (absolute paths: programs, libraries, data and the /etc
// files they read; a missing one is passed over), /usr, and the system's top-level entries that
// lead into it (/bin, /sbin, /lib, /lib32, /lib64, /libx32: links on a merged-usr system, folders
// elsewhere); the devices /dev/null, /dev/zero, /dev/full, /dev/random and /dev/urandom, with
// /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr linked into /proc/self. Each link met on the way
// to a path is made, and what it leads to bound. Nothing is bound twice: no path beneath another
// bound folder, and none within the folders of `own` (real paths the child places whole: the
// tree and the private folder). An error when it would bind more than kMostPrivateRootBinds.
Result<PrivateRoot> plan_private_root(const std::vector<std::filesystem::path>& needed,
                                      const std::vector<std::string>& own);

}  // namespace velkor::os
