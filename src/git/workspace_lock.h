// Contained runs in one workspace are taken one at a time, whichever check holds them (the private
// layer's apply, or the snapshots' record and write back): one run's check never takes in
// another's change as its own. Thread-safety: any thread.
#pragma once

#include <filesystem>
#include <mutex>

namespace velkor::git {

// The lock of the contained runs in the workspace whose real path is `tree`. Never freed: one per
// workspace the host has seen.
std::mutex& workspace_run_lock(const std::filesystem::path& tree);

}  // namespace velkor::git
