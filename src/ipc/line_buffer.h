// The unfinished input of one connection: bytes appended at the end, whole lines taken from the
// front. Its bytes live in a mapping of its own that grows in place or is moved by the kernel's
// remapping of pages, never by copying: a line of N bytes costs about N bytes while it arrives,
// where a buffer that doubles by allocating anew holds the old and the new allocation at once.
// Thread-safety: none; one owner at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::ipc {

class LineBuffer {
 public:
  LineBuffer() = default;
  ~LineBuffer() { release(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // The bytes mapped, which is what the buffer holds of the system's memory at most.
  size_t held() const { return capacity_; }
  // What held() would be once `more` bytes were appended.
  size_t held_after(size_t more) const;

  // Appends the bytes; false, with nothing appended, when the memory could not be had.
  bool append(const char* data, size_t n);
  // Takes the first `n` bytes away; a buffer that had grown large and now holds little gives its
  // pages back.
  void drop_front(size_t n);
  // Empties the buffer and gives all its memory back.
  void release();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace velkor::ipc
