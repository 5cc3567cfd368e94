/*
 * Looks at one folder entry by name, without following it when it is a symbolic link, and turns it
 * into an Entry. read_entry picks the type from a single fstatat, then fetches what that type
 * needs: a link's target, or a file's leading bytes through read_prefix. For a loose object it
 * rewinds the same descriptor and has loose_object_id inflate the file through fixed buffers,
 * handing each piece to an ObjectStream, which hashes it and checks header and length. Descriptors
 * passed in stay the caller's to close.
 */
#include "git/entry_reader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "git/formats.h"
#include "os/unique_fd.h"

namespace velkor::git {
namespace {

// Reads up to `limit` bytes from `fd`; false on a read failure.
bool read_prefix(int fd, std::size_t limit, std::string& bytes, bool& whole) {
  std::array<char, 65536> buffer{};
  whole = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // `bytes` must not already hold more than `limit`, or this subtraction wraps. Reading goes on
    // once the limit is met: a file of exactly `limit` bytes then reads 0 and stays whole, while
    // one more byte exceeds a room of 0 and clears `whole`.
    const std::size_t room = limit - bytes.size();
    bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    if (static_cast<std::size_t>(got) > room) {
      whole = false;
      return true;
    }
  }
}

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Follows the inflated bytes of a loose object: its header, then the size it promised.
class ObjectStream {
 public:
  explicit ObjectStream(bool sha256) : digest_(EVP_MD_CTX_new()) {
    ok_ = digest_ && EVP_DigestInit_ex(digest_.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr) == 1;
  }

  // Hashes the header along with the body, since git's object id covers both, but only counts the
  // body's bytes. The header may be split over several calls; `header_` carries it across. After a
  // failure further calls do nothing.
  void take(const unsigned char* bytes, std::size_t count) {
    if (!ok_ || count == 0) return;
    ok_ = EVP_DigestUpdate(digest_.get(), bytes, count) == 1;
    std::size_t at = 0;
    while (!header_done_ && at < count) {
      const char c = static_cast<char>(bytes[at++]);
      if (c == '\0') {
        header_done_ = true;
        ok_ = ok_ && header_valid();
        break;
      }
      header_ += c;
      // The longest header that can pass has 26 characters ("commit", a space, 19 digits), so data
      // without a NUL is given up within the piece in hand instead of growing the string on and
      // on.
      if (header_.size() > 32) ok_ = false;
    }
    body_ += count - at;
  }

  // To be called once, after the last piece, because finalising ends the digest. A body shorter or
  // longer than the header declared gives nullopt.
  std::optional<std::string> finish() {
    if (!ok_ || !header_done_ || body_ != declared_) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(digest_.get(), hash.data(), &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned i = 0; i < length; ++i) {
      id += kHex[hash[i] >> 4];
      id += kHex[hash[i] & 15];
    }
    return id;
  }

 private:
  bool header_valid() {
    const auto space = header_.find(' ');
    if (space == std::string::npos) return false;
    const std::string type = header_.substr(0, space);
    if (type != "blob" && type != "tree" && type != "commit" && type != "tag") return false;
    const std::string size = header_.substr(space + 1);
    // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still fits
    // 64 bits. A leading zero is refused, but "0" alone is an empty object's size.
    if (size.empty() || size.size() > 19 || (size.size() > 1 && size[0] == '0')) return false;
    declared_ = 0;
    for (const char c : size) {
      if (c < '0' || c > '9') return false;
      declared_ = declared_ * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
  }

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
  bool ok_ = false;
  bool header_done_ = false;
  std::string header_;
  unsigned long long declared_ = 0;
  unsigned long long body_ = 0;
};

}  // namespace

std::optional<std::string> loose_object_id(int fd, bool sha256) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  ObjectStream object(sha256);
  std::array<unsigned char, 65536> in{};
  std::array<unsigned char, 65536> out{};
  int status = Z_OK;
  bool failed = false;
  while (status != Z_STREAM_END && !failed) {
    const ssize_t got = ::read(fd, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    // The file ending before the zlib stream does is a failure as well: the object is cut short.
    if (got <= 0) {
      failed = true;
      break;
    }
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(got);
    // One piece of input can inflate to far more than `out` holds, so it is drained in rounds and
    // memory stays the same for an object of any size.
    while (stream.avail_in > 0 && status != Z_STREAM_END) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        failed = true;
        break;
      }
      object.take(out.data(), out.size() - stream.avail_out);
    }
    // Bytes after the end of the stream make a file git would not read as this object.
    if (status == Z_STREAM_END && stream.avail_in > 0) failed = true;
  }
  inflateEnd(&stream);
  if (failed) return std::nullopt;
  return object.finish();
}

std::string join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (name.empty()) return std::string(folder);
  return std::string(folder) + "/" + std::string(name);
}

bool loose_object_path(std::string_view path) {
  if (!path.starts_with("objects/")) return false;
  path.remove_prefix(8);
  // 38 and 62 are the 40 and 64 hex digits of a SHA-1 or SHA-256 id less the two that name the
  // folder. The guard stops the subtraction from wrapping, and either length proves that path[2]
  // exists.
  const std::size_t name_size = path.size() < 3 ? 0 : path.size() - 3;
  return (name_size == 38 || name_size == 62) && path[2] == '/' && lower_hex(path.substr(0, 2)) &&
         lower_hex(path.substr(3));
}

Result<std::optional<Entry>> read_entry(int folder_fd, const std::string& name, bool loose_object, bool sha256) {
  struct stat seen {};
  if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Entry>();
    return err(std::string(std::strerror(errno)));
  }
  Entry entry;
  entry.mode = seen.st_mode & 07777;
  if (S_ISDIR(seen.st_mode)) {
    entry.type = Entry::Type::kFolder;
  } else if (S_ISLNK(seen.st_mode)) {
    entry.type = Entry::Type::kLink;
    std::string target(4096, '\0');
    const ssize_t length = ::readlinkat(folder_fd, name.c_str(), target.data(), target.size());
    if (length < 0) return err(std::string(std::strerror(errno)));
    // readlinkat writes no terminator and returns the target's length, so the buffer is cut to
    // that.
    target.resize(static_cast<std::size_t>(length));
    entry.bytes = std::move(target);
  } else if (S_ISREG(seen.st_mode)) {
    entry.type = Entry::Type::kFile;
    entry.size = static_cast<std::uint64_t>(seen.st_size);
    // The entry may have been replaced since fstatat: O_NOFOLLOW makes a link fail to open, and
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const os::UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return err(std::string(std::strerror(errno)));
    if (!read_prefix(file.get(), kJudgedBytes, entry.bytes, entry.whole)) return err(std::string(std::strerror(errno)));
    if (loose_object) {
      // read_prefix has moved the offset, and the hash must start at the first byte. A file that
      // is no valid object is still returned, just without an id.
      if (::lseek(file.get(), 0, SEEK_SET) != 0) return err(std::string(std::strerror(errno)));
      entry.object_id = loose_object_id(file.get(), sha256);
    }
  } else {
    entry.type = Entry::Type::kOther;
  }
  return std::optional<Entry>(std::move(entry));
}

}  // namespace velkor::git
