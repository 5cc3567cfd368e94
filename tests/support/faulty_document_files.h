// A DocumentFiles that passes every call to the real file system except the ones a test asks to
// fail: the Nth call of one kind fails with a chosen errno. Installed for its own lifetime.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>

#include "store/document_files.h"

namespace velkor::testing {

class FaultyDocumentFiles : public store::DocumentFiles {
 public:
  enum class Call { kMkdir, kOpen, kWrite, kFsync, kClose, kRename, kUnlink };

  FaultyDocumentFiles() { store::set_document_files(this); }
  ~FaultyDocumentFiles() override { store::set_document_files(nullptr); }
  FaultyDocumentFiles(const FaultyDocumentFiles&) = delete;
  FaultyDocumentFiles& operator=(const FaultyDocumentFiles&) = delete;

  // The `nth` call of that kind from now on (1 = the next one) fails with `code`.
  void fail(Call call, int code, int nth = 1) {
    const std::lock_guard lock(mutex_);
    faults_[call] = Fault{count_[call] + nth, code};
  }
  // Each write call from now on writes at most `bytes` bytes, as a write to a nearly full disk may.
  void limit_writes_to(size_t bytes) {
    const std::lock_guard lock(mutex_);
    write_limit_ = bytes;
  }
  int calls(Call call) {
    const std::lock_guard lock(mutex_);
    return count_[call];
  }

  int mkdir(const std::filesystem::path& path, mode_t mode) override {
    return failed(Call::kMkdir) ? -1 : DocumentFiles::mkdir(path, mode);
  }
  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    return failed(Call::kOpen) ? -1 : DocumentFiles::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (failed(Call::kWrite)) return -1;
    size_t limit = 0;
    {
      const std::lock_guard lock(mutex_);
      limit = write_limit_;
    }
    return DocumentFiles::write(fd, data, limit != 0 && size > limit ? limit : size);
  }
  int fsync(int fd) override { return failed(Call::kFsync) ? -1 : DocumentFiles::fsync(fd); }
  int close(int fd) override {
    // A failed close still releases the descriptor, as the system call does.
    if (failed(Call::kClose)) {
      const int saved = errno;
      DocumentFiles::close(fd);
      errno = saved;
      return -1;
    }
    return DocumentFiles::close(fd);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return failed(Call::kRename) ? -1 : DocumentFiles::rename(from, to);
  }
  int unlink(const std::filesystem::path& path) override {
    return failed(Call::kUnlink) ? -1 : DocumentFiles::unlink(path);
  }

 private:
  struct Fault {
    int at;
    int code;
  };

  bool failed(Call call) {
    const std::lock_guard lock(mutex_);
    const int number = ++count_[call];
    const auto fault = faults_.find(call);
    if (fault == faults_.end() || fault->second.at != number) return false;
    errno = fault->second.code;
    faults_.erase(fault);
    return true;
  }

  std::mutex mutex_;
  std::map<Call, int> count_;
  std::map<Call, Fault> faults_;
  size_t write_limit_ = 0;
};

}  // namespace velkor::testing
