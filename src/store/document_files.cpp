/*
 * Passes each call straight to the system and picks the object that does so through one
 * process-wide pointer, which set_document_files stores and document_files loads.
 */
#include "store/document_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace velkor::store {
namespace {

DocumentFiles& real_files() {
  static DocumentFiles files;
  return files;
}

std::atomic<DocumentFiles*> SWAPPED_FILES{nullptr};

}  // namespace

// The leading :: matters in these members: without it the name would find the member itself and
// recurse.
int DocumentFiles::mkdir(const std::filesystem::path& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int DocumentFiles::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}
ssize_t DocumentFiles::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int DocumentFiles::fsync(int fd) { return ::fsync(fd); }
int DocumentFiles::close(int fd) { return ::close(fd); }
int DocumentFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}
int DocumentFiles::unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

// Chosen anew on each call, so a reference kept across a swap still names the earlier object. The
// acquire load pairs with the release store in set_document_files, so a thread that sees the
// pointer also sees the object fully built.
DocumentFiles& document_files() {
  DocumentFiles* swapped = SWAPPED_FILES.load(std::memory_order_acquire);
  return swapped != nullptr ? *swapped : real_files();
}

void set_document_files(DocumentFiles* files) { SWAPPED_FILES.store(files, std::memory_order_release); }

}  // namespace velkor::store
