// Giving the memory of large answers and of bursts of messages back to the system. glibc keeps
// freed heap pages in the arena of the thread that freed them, so one large answer (a whole file,
// a data URL, a screenshot), or many calls' messages answered together, would otherwise leave the
// host that much larger for good.
// Thread-safety: any thread, at any time.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/json.h"

namespace velkor::os {

// Answers at least this large give their memory back once they are freed.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{4} << 20;

// Messages holding at least this much of the parse budget together give their memory back once
// most of them have been answered (JsonParseBudget::on_drained).
inline constexpr std::size_t kBurstHeldBytes = std::size_t{64} << 20;

// How long a release waits after it is asked for, for the holders of what was freed to let go.
inline constexpr std::chrono::milliseconds kHeapReleaseSettle{200};

// The least time between two releases of release_heap_soon: a release walks every arena, and a
// steady stream of bursts needs no more than one a second to stay near its working size.
inline constexpr std::chrono::milliseconds kHeapReleaseInterval{1000};

// Gives every allocation of 16 MiB or more a mapping of its own, returned to the system as soon as
// it is freed. Otherwise glibc raises that bound after the first large free and serves later large
// answers from the threads' arenas, whose top it never gives back. The bound stays well above the
// few-megabyte values a call builds and copies (a workbook's request): below it they reuse heap
// pages, where a mapping each would fault every page in anew and cost a quarter of such a call.
// Called once, first thing.
void keep_large_allocations_apart();

// To be called once about `bytes` of memory have been freed: from kLargeAnswerBytes on, returns
// the free pages of every heap arena to the system.
void release_heap_after(std::size_t bytes);

// Returns the free pages of the heap to the system shortly (kHeapReleaseSettle on), on a thread
// of its own, so that the caller (a connection's loop, the thread that answered) is not held up by
// the walk. Releases are at least kHeapReleaseInterval apart; requests meanwhile are served by one
// release once the interval is over. In a build with AddressSanitizer, whose allocator stands in
// for glibc's, its quarantine is emptied and its free pages returned instead.
void release_heap_soon();

}  // namespace velkor::os
