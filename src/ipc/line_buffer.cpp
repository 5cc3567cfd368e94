#include "ipc/line_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velkor::ipc {

namespace {

// The first mapping's size, the least a shrunk one keeps, and the most a drained one keeps.
constexpr size_t kFirstBytes = 64u << 10;
constexpr size_t kKeptBytes = 1u << 20;

size_t page_rounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

size_t LineBuffer::held_after(size_t more) const {
  const size_t need = size_ + more;
  if (need <= capacity_) return capacity_;
  // A quarter more at a time: growth moves no bytes, so small steps cost only a remapping each,
  // and what is mapped stays close to what is used.
  return page_rounded(std::max({need, capacity_ + capacity_ / 4, kFirstBytes}));
}

bool LineBuffer::append(const char* data, size_t n) {
  if (n == 0) return true;
  if (size_ + n > capacity_) {
    const size_t grown = held_after(n);
    void* mapped = capacity_ == 0 ? ::mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) return false;
    data_ = static_cast<char*>(mapped);
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, data, n);
  size_ += n;
  return true;
}

void LineBuffer::drop_front(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  size_ -= n;
  if (size_ > 0) std::memmove(data_, data_ + n, size_);
  if (size_ == 0 && capacity_ > kKeptBytes) {
    release();
    return;
  }
  if (capacity_ > kKeptBytes && size_ * 4 < capacity_) {
    const size_t kept = page_rounded(std::max(size_, kFirstBytes));
    void* shrunk = ::mremap(data_, capacity_, kept, 0);
    if (shrunk != MAP_FAILED) capacity_ = kept;
  }
}

void LineBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace velkor::ipc
