#include "document_artifacts/package.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "common/text.h"
#include "document_artifacts/fragments.h"
#include "os/beneath.h"
#include "policy/path_rules.h"
#include "store/documents.h"

namespace velkor::document_artifacts {
namespace {

namespace fs = std::filesystem;

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

Err zip_failure(const std::string& reason) { return err("Failed to create zip package: " + reason); }

Err zip_failure(zip_error_t* error) {
  std::string reason = zip_error_strerror(error);
  zip_error_fini(error);
  return zip_failure(reason);
}

// The bytes a closed in-memory archive left in its source.
Result<std::string> read_source(zip_source_t* source) {
  if (zip_source_open(source) != 0) return zip_failure(zip_source_error(source));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(source, buffer, sizeof buffer);
    if (n < 0) {
      const std::string reason = zip_error_strerror(zip_source_error(source));
      zip_source_close(source);
      return zip_failure(reason);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  zip_source_close(source);
  return bytes;
}

}  // namespace

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

std::string os_error_text(int code) { return std::generic_category().message(code); }

std::string generated_relationships_xml(const std::vector<Relationship>& relationships) {
  std::string out(fragments::kRelationshipsHead);
  for (const auto& rel : relationships) {
    out += R"(<Relationship Id=")";
    out += rel.id;
    out += R"(" Type=")";
    out += fragments::kRelationshipTypeBase;
    out += rel.type;
    out += R"(" Target=")";
    out += rel.target;
    out += R"("/>)";
  }
  out += fragments::kRelationshipsTail;
  return out;
}

Result<std::string> zip_package(const std::vector<PackagePart>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive lives in a growing memory buffer; the source is kept past the archive's close so
  // its bytes can be read back.
  std::unique_ptr<zip_source_t, SourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return zip_failure(&error);
  std::unique_ptr<zip_t, ArchiveDiscarder> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) return zip_failure(&error);
  zip_error_fini(&error);
  zip_source_keep(buffer.get());

  for (const auto& part : parts) {
    // The part's text outlives the archive's close, so libzip reads it in place.
    zip_source_t* data = zip_source_buffer(archive.get(), part.text.data(), part.text.size(), 0);
    if (data == nullptr) return zip_failure(zip_strerror(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), part.path.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return zip_failure(zip_strerror(archive.get()));
    }
    // The fastest deflate level: the parts are repetitive markup that compresses well at any
    // level, and deflating dominates the time of a large workbook.
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0) {
      return zip_failure(zip_strerror(archive.get()));
    }
  }
  if (zip_close(archive.get()) != 0) return zip_failure(zip_strerror(archive.get()));
  // Closed: the archive handle is gone and must not be discarded again.
  (void)archive.release();
  return read_source(buffer.get());
}

Result<void> replace_target(const fs::path& target, std::string_view bytes, std::string_view prefix) {
  const auto fail = [&](const std::string& why) {
    return err(std::string(prefix) + display_path(target) + ": " + why);
  };
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().native();
  if (folder.empty() || !os::is_plain_name(name)) return fail(os_error_text(EINVAL));
  // The target's folder is a real path: opened without following any link, so the file lands in
  // the folder that was judged even if a link is put somewhere on the way meanwhile.
  os::OpenedFd dir = os::open_real_folder(folder);
  if (!dir.ok()) return fail(os::beneath_error_text(dir.error));
  auto written =
      os::replace_file_at(dir.fd.get(), name, bytes, store::temp_path_for(target).filename().native(), target);
  if (!written) return fail(written.error());
  return ok();
}

Result<void> write_package(const std::vector<PackagePart>& parts, const fs::path& target) {
  TRY(const std::string archive, zip_package(parts));
  return replace_target(target, archive, "Failed to replace ");
}

Result<fs::path> create_temp_dir(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return err("System clock error: the clock is set before the Unix epoch");
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // mkdtemp makes the folder exclusively with mode 0700 and a random suffix: an existing folder of
  // the name (planted by another local user, or another generation's) is never reused.
  const fs::path base = policy::system_temp_dir();
  std::string name = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(millis) + "-XXXXXX";
  std::string templ = (base / name).native();
  if (::mkdtemp(templ.data()) == nullptr) return err("Failed to create temporary directory: " + os_error_text(errno));
  return fs::path(templ);
}

}  // namespace velkor::document_artifacts
