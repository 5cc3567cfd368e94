// Giving the memory of large answers back to the system. glibc keeps freed heap pages in the arena
// of the thread that freed them, so one large answer (a whole file, a data URL, a screenshot)
// would otherwise leave the host that much larger for good.
// Thread-safety: any thread, at any time.
#pragma once

#include <cstddef>

#include "common/json.h"

namespace velkor::os {

// Answers at least this large give their memory back once they are freed.
inline constexpr std::size_t kLargeAnswerBytes = std::size_t{4} << 20;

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

}  // namespace velkor::os
