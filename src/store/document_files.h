// The file-system calls the document writer makes, behind one small interface so that tests can
// make any of them fail (a full disk, a failed flush, a refused rename) and check that every
// failure leaves the old document in place and says what went wrong.
// Thread-safety: the real implementation is stateless. Swapping the implementation is for tests
// only and must not race with writes on other threads.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace velkor::store {

// Each call behaves as the system call of the same name: -1 (or a negative count) with errno set
// on failure.
class DocumentFiles {
 public:
  virtual ~DocumentFiles() = default;
  virtual int mkdir(const std::filesystem::path& path, mode_t mode);
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int unlink(const std::filesystem::path& path);
};

// The implementation the documents use now: the real one unless a test swapped it.
DocumentFiles& document_files();

// Puts `files` in place of the real calls; nullptr restores them. The caller keeps `files` alive
// until it restores the real calls.
void set_document_files(DocumentFiles* files);

}  // namespace velkor::store
