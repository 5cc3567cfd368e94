// The signed-update facility: reads the update manifest at the configured endpoint, decides
// whether it offers a newer version for this platform, and downloads the package with progress,
// bounded in size and speed, checking its minisign signature against the configured key.
// Thread-safety: a SignedUpdater is immutable once built; its members may run on any thread, each
// call with its own transfer. The parsing and formatting functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "os/unique_fd.h"
#include "update/minisign.h"

namespace velkor::update {

// The manifest key of the packages this build installs.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// No package is larger, whatever its manifest says.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull << 20;
// A manifest is a short JSON document.
inline constexpr std::uint64_t kMaxUpdateManifestBytes = 1ull << 20;
// A download slower than this for that long is given up, so a stalled server cannot hold the
// install (and with it every window close and Quit) forever.
inline constexpr long kUpdateLowSpeedBytesPerSecond = 1024;
inline constexpr long kUpdateLowSpeedSeconds = 60;

// A date-time with its UTC offset, as RFC 3339 writes it.
struct ReleaseDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;
};

// "2025-03-12T09:05:00Z" and the like; "t", "z" and a space for "T" are accepted.
Result<ReleaseDate> parse_rfc3339(std::string_view text);
// "2025-03-12 9:05:00.0 +00:00:00": the hour unpadded, the fraction with as many digits as it
// needs but at least one, the offset with seconds.
std::string format_release_date(const ReleaseDate& date);

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release and "+" build metadata.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;  // without the "-"
};
Result<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: negative, zero or positive; build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdatePackage {
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // the whole minisign signature file
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::map<std::string, UpdatePackage> packages;
};

// {"version", "notes"?, "date"?, "packages": {platform: {"url", "size", "signature"}}}.
// Errors: "The update manifest is malformed: {what}."
Result<UpdateManifest> parse_update_manifest(std::string_view body);

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string current_version;
  UpdatePackage package;
};

// No update when the manifest's version is not newer than the running one; an update needs a
// package for this platform. Errors: "Velkor could not find a release for linux-x86_64 on the
// update server." (of kind kNotFound), a malformed version.
Result<std::optional<Update>> select_update(const UpdateManifest& manifest, std::string_view current_version);

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // base64 of the two-line minisign public-key file
  std::string current_version;
  std::string user_agent;
  // Test builds serve manifests and packages from a loopback server without TLS.
  bool allow_loopback_http = false;
};

// The bytes of a verified package, in an unlinked temporary file positioned at its start.
struct DownloadedPackage {
  os::UniqueFd fd;
  std::uint64_t size = 0;
};

// Called for every chunk with its length and the response's Content-Length, when it has one.
using UpdateChunkFn = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> content_length)>;

class SignedUpdater {
 public:
  // Errors: "The updater is not configured in this build." (no endpoint or no key), "The update
  // endpoint must be an https URL whose last path segment is latest.json.", "The updater's public
  // key is malformed."
  static Result<SignedUpdater> create(UpdaterSettings settings);

  // Reads the manifest. Errors: "Could not reach the update server: {why}", "The update server
  // answered with status: {code} {reason}", the manifest's and select_update's errors.
  Result<std::optional<Update>> check() const;

  // One GET of the package with "Accept: application/octet-stream" and the user agent; chunks are
  // reported as they arrive, `finished` runs after the last one, then the signature is checked.
  // Errors: "Download request failed with status: {code} {reason}", "The update download failed:
  // {why}", "The update package is larger than the {n} bytes its manifest gives.", "The update
  // package is shorter than the {n} bytes its manifest gives.", "Update signature verification
  // failed: {reason}" (the reasons of minisign.h, and "the trusted comment does not name version
  // {v} for linux-x86_64").
  Result<DownloadedPackage> download(const Update& update, const UpdateChunkFn& on_chunk,
                                     const std::function<void()>& finished) const;

 private:
  explicit SignedUpdater(UpdaterSettings settings, MinisignPublicKey key) : settings_(std::move(settings)), key_(key) {}

  UpdaterSettings settings_;
  MinisignPublicKey key_;
};

// The reason phrase of a status code, for responses that carry none (HTTP/2).
std::string_view http_reason_phrase(long status);

}  // namespace velkor::update
