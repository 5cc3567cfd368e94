/*
 * Reports a failed check on stderr and aborts, keeps one temporary folder until the process exits
 * normally, and can give the store file operations that skip flushing.
 */
#include "support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "store/document_files.h"

namespace velkor::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // Bounded: the detail may be a whole generated document.
    const std::size_t shown = detail.size() < 4096 ? detail.size() : 4096;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(shown), detail.data());
  }
  // abort() runs no static destructors, so after a failed check the temporary folder stays on
  // disk.
  std::abort();
}

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velkor-fuzz-XXXXXX";
    // mkdtemp fills in the trailing X's in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make the fuzz temporary folder", pattern);
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

void skip_document_flushes() {
  class Unflushed final : public store::DocumentFiles {
   public:
    int fsync(int) override { return 0; }
  };
  // Static, so the address handed to the store stays valid after this function returns.
  static Unflushed files;
  store::set_document_files(&files);
}

const std::filesystem::path& temp_dir() {
  static const TempDir dir;
  return dir.path;
}

}  // namespace velkor::fuzz
