#include "os/heap_release.h"

#include <malloc.h>

namespace velkor::os {

void keep_large_allocations_apart() {
  // Setting either bound also stops glibc from moving them on its own. The heap's top is kept up
  // to 64 MiB between calls; release_heap_after gives it back after a large answer.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void release_heap_after(std::size_t bytes) {
  if (bytes >= kLargeAnswerBytes) ::malloc_trim(0);
}

}  // namespace velkor::os
