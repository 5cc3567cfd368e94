// The update-package screen and unpacking: whatever the archive holds, nothing is written outside
// the folder it is unpacked into (a sibling folder and its file stay as they were, no hard link
// reaches that file), and every link unpacked resolves inside the folder.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "os/unique_fd.h"
#include "support/fuzz_support.h"
#include "update/package_install.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxArchiveInput = 256 * 1024;
constexpr std::string_view kKeep = "kept outside";

struct Rig {
  fs::path root;     // holds only dest and outside
  fs::path dest;     // what the package unpacks into
  fs::path outside;  // a sibling with one file that must stay as it is
  fs::path kept;
};

const Rig& rig() {
  static const Rig r = [] {
    Rig out;
    out.root = velkor::fuzz::temp_dir() / "update";
    out.dest = out.root / "dest";
    out.outside = out.root / "outside";
    out.kept = out.outside / "kept";
    fs::create_directories(out.dest);
    fs::create_directories(out.outside);
    std::ofstream(out.kept, std::ios::binary) << kKeep;
    return out;
  }();
  return r;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Every link under dest must resolve inside dest, through whatever links it passes.
void check_links(const fs::path& dest) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dest, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (!it->is_symlink(link_ec)) continue;
    // Resolved from its own text, so a link to something missing is judged by where it would lead.
    const auto text = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    const auto resolved = fs::weakly_canonical(it->path().parent_path() / text, link_ec);
    // A loop of links resolves nowhere, so it leads nowhere outside either.
    if (link_ec) continue;
    velkor::fuzz::check(resolved == dest || inside(resolved, dest), "an unpacked link leads outside its folder",
                        it->path().string() + " -> " + resolved.string());
  }
}

void check_outside(const Rig& r) {
  velkor::fuzz::check(names_in(velkor::fuzz::temp_dir()) == std::set<std::string>{"update"},
                      "something was written beside the unpack folder's parent");
  velkor::fuzz::check(names_in(r.root) == std::set<std::string>{"dest", "outside"},
                      "something was written beside the unpack folder");
  velkor::fuzz::check(names_in(r.outside) == std::set<std::string>{"kept"}, "something was written outside");
  struct stat st {};
  velkor::fuzz::check(::lstat(r.kept.c_str(), &st) == 0 && S_ISREG(st.st_mode), "the file outside was replaced");
  velkor::fuzz::check(st.st_nlink == 1, "a hard link reaches the file outside");
  std::ifstream in(r.kept, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  velkor::fuzz::check(text == kKeep, "the file outside was written", text);
}

// Gives every tar header on the way its right checksum, so mutations reach the screen instead of
// stopping at libarchive's checksum test. A gzip stream is left as it is.
std::string with_checksums(std::string tar) {
  if (tar.size() >= 2 && static_cast<unsigned char>(tar[0]) == 0x1f && static_cast<unsigned char>(tar[1]) == 0x8b) {
    return tar;
  }
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    char* block = tar.data() + at;
    unsigned sum = 0;
    bool all_zero = true;
    for (std::size_t i = 0; i < 512; ++i) {
      const auto byte = static_cast<unsigned char>(block[i]);
      if (byte != 0) all_zero = false;
      sum += (i >= 148 && i < 156) ? ' ' : byte;
    }
    if (all_zero) break;
    std::snprintf(block + 148, 8, "%06o", sum & 0777777u);
    block[155] = ' ';
    // The entry's data follows in whole blocks; a size that is not plain octal ends the walk.
    std::uint64_t size = 0;
    for (std::size_t i = 124; i < 136 && block[i] != '\0' && block[i] != ' '; ++i) {
      if (block[i] < '0' || block[i] > '7' || size > (std::uint64_t{1} << 40)) return tar;
      size = size * 8 + static_cast<std::uint64_t>(block[i] - '0');
    }
    at += 512 + (size + 511) / 512 * 512;
  }
  return tar;
}

// Empties dest, first giving back the permissions an entry may have taken from its folders.
void clear(const fs::path& dest) {
  std::error_code ec;
  ::chmod(dest.c_str(), 0700);
  for (fs::recursive_directory_iterator it(dest, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) ::chmod(it->path().c_str(), 0700);
  }
  for (const auto& name : names_in(dest)) fs::remove_all(dest / name, ec);
  velkor::fuzz::check(names_in(dest).empty(), "the unpack folder could not be cleared");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxArchiveInput) return 0;
  const Rig& r = rig();
  // The package arrives as a file descriptor, as the download leaves it: here a memory file.
  velkor::os::UniqueFd fd(::memfd_create("update", MFD_CLOEXEC));
  if (!fd.valid()) return 0;
  const std::string package = with_checksums(std::string(velkor::fuzz::as_text(data, size)));
  std::size_t written = 0;
  while (written < package.size()) {
    const ssize_t n = ::write(fd.get(), package.data() + written, package.size() - written);
    if (n <= 0) return 0;
    written += static_cast<std::size_t>(n);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  // Small limits keep every run quick; the screen is the same whatever they are.
  const velkor::update::UnpackLimits limits{256, 1u << 20};
  (void)velkor::update::unpack_package(fd.get(), r.dest, limits);
  check_links(r.dest);
  check_outside(r);
  clear(r.dest);
  return 0;
}
