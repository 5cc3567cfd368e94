#include "support/store_documents.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "store/documents.h"
#include "support/fake_shell.h"
#include "support/fuzz_support.h"

namespace velkor::fuzz {
namespace {

// The tests' window shell; the documents never reach for windows or a tray, and any event they
// send is dropped, so nothing piles up over a run.
class FolderOnlyShell final : public testing::FakeShell {
 public:
  using FakeShell::FakeShell;
  void emit(const std::string&, const Json&) override {}
  void emit_text(const std::string&, const std::string&) override {}
};

// The host's documents never use the run time, so the handles have none.
const app::App* new_app(const std::string& folder) {
  return new app::App(std::make_shared<FolderOnlyShell>(temp_dir() / folder), nullptr);
}

}  // namespace

const app::App& store_app() {
  static const app::App* app = [] {
    skip_document_flushes();
    // Never freed: the handle lives as long as the process, like the host's own.
    return new_app("store-data");
  }();
  return *app;
}

const app::App& other_store_app() {
  store_app();
  static const app::App* app = new_app("store-other");
  return *app;
}

std::filesystem::path store_runtime_dir() {
  auto dir = store::runtime_dir(store_app());
  check(dir.ok(), "the runtime folder cannot be made", dir.ok() ? "" : dir.error());
  return *dir;
}

void put_document(const std::filesystem::path& path, std::string_view bytes) {
  auto written = store::write_atomic(path, bytes);
  check(written.ok(), "a document cannot be put in place", written.ok() ? "" : written.error());
}

void remove_document(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void remove_leftovers() {
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(store_runtime_dir(), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".bak") || name.ends_with(".tmp")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool readable_when_written(const Json& value) {
  auto text = dump_compact(value);
  return text.ok() && parse_json(*text).ok();
}

void check_same_document(const Json& a, const Json& b, std::string_view what) {
  if (json_same_document(a, b)) return;
  fail(what, dump_lossy(a) + "\n  versus\n" + dump_lossy(b));
}

}  // namespace velkor::fuzz
