// The worker process registry: for each worker, the process ids of the terminal commands it is
// running right now, so that stopping the worker can end them. Memory only.
// Thread-safety: one lock guards the whole map and is held only for the map change; the kills of
// kill_worker_processes run after it is released.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/process_runner.h"

namespace velkor::worker {

// Appends the process id to the worker's list (the id kept untrimmed); a worker id that is blank
// after trimming is ignored. The same process id may be listed twice.
void register_worker_process(std::string_view worker_id, std::uint32_t pid);

// Removes every occurrence of the process id from the worker's list (exact worker id); an empty
// list is dropped. Unknown ids are ignored.
void unregister_worker_process(std::string_view worker_id, std::uint32_t pid);

// Takes the worker's list out of the registry (exact worker id), then ends each listed process in
// the order of registration: SIGTERM, 150 ms, SIGKILL. A process that leads its own process group
// is signalled as the group, so the commands its shell started end with it. Failures are not
// reported; ids that cannot name a single other process (0, 1, ids beyond the signed range, the
// host itself) are skipped.
void kill_worker_processes(std::string_view worker_id);

// A watch for the process runner that keeps the runner's child registered for the worker while it
// runs, so that stopping the worker ends it (and, as the leader of its own process group, what it
// started).
console::ChildWatch worker_process_watch(std::string_view worker_id);

// The worker's list as it stands (exact worker id); for diagnostics.
std::vector<std::uint32_t> registered_worker_processes(std::string_view worker_id);

}  // namespace velkor::worker
