// The millisecond number inside the ids of new boards and workspaces ("board-{ms}", "ws-{ms}").
// Within one process it never repeats and never goes back, so two records created in the same
// millisecond (or across a backward clock step) still get different ids, and ids sort by creation.
// Thread-safety: any thread; one process-wide atomic, no lock.
#pragma once

#include <cstdint>

namespace velkor::store {

// The current Unix time in milliseconds, or one more than the last number handed out when that
// is not earlier than now.
std::uint64_t next_id_millis();

namespace detail {
// next_id_millis with the clock reading given.
std::uint64_t next_id_millis_at(std::uint64_t now);
}  // namespace detail

}  // namespace velkor::store
