/*
 * Fetches an update manifest, decides whether its version is newer than the running one, and
 * downloads the matching package into a nameless temporary file. SignedUpdater::create vets the
 * endpoint and key once; check() then yields an Update, which the caller passes to download().
 * Both requests go through a fresh Transfer, which feeds 2xx body bytes to an on_body callback and
 * turns libcurl's outcome into one error text. Package bytes are hashed, counted and stored as
 * they arrive, and the descriptor is returned only after the size, the signature and the trusted
 * comment have been checked.
 */
#include "update/signed_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "common/json.h"
#include "common/url.h"

namespace velkor::update {
namespace {

constexpr std::string_view kNotConfigured = "The updater is not configured in this build.";
constexpr long kManifestTimeoutSeconds = 30;
constexpr long kConnectTimeoutSeconds = 12;

bool all_digits(std::string_view s) {
  // The emptiness test is needed because all_of answers true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a whole string of decimal digits, or answers nullopt. The digit test comes first because
// from_chars would accept a leading minus for signed types, so "-5" would pass as a month or an
// hour. Overflow is reported through ec: "18446744073709551616" does not fit a uint64_t and gives
// nullopt.
template <class T>
std::optional<T> read_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Pads to at least two characters: 5 becomes "05", while 12 stays as it is.
std::string two(int n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table unchecked; parse_rfc3339 tests the month earlier
// in the same short-circuit condition.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// https only; http too for a loopback host when the settings allow it.
bool acceptable_url(const std::string& text, bool allow_loopback_http, url::Url* parsed) {
  auto u = url::parse(text);
  if (!u.ok() || !u->host || u->host->empty()) return false;
  // A URL carrying a user name or password is refused even when its scheme and host would pass.
  if (!u->username.empty() || !u->password.empty()) return false;
  const bool ok = u->scheme == "https" || (allow_loopback_http && u->scheme == "http" && loopback_host(*u->host));
  // `parsed` is written only on success, so a caller may read it only after a true result; nullptr
  // means that only the verdict is wanted.
  if (ok && parsed != nullptr) *parsed = *u;
  return ok;
}

// One libcurl transfer. The status line's reason phrase is kept from the header callback, since
// libcurl reports only the code.
struct Transfer {
  struct Easy {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct Slist {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  // While get() runs, libcurl holds raw pointers to this object, its error buffer and the header
  // list, so a Transfer must not move during the call.
  std::unique_ptr<CURL, Easy> easy;
  std::unique_ptr<curl_slist, Slist> headers;
  // Zeroed so that an empty string means libcurl wrote no detail; get() then falls back to
  // curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {};
  std::string reason;
  // Called with each body piece of a 2xx response; returning an error stops the transfer.
  std::function<Result<void>(std::string_view)> on_body;
  // on_write can only tell libcurl to stop, not why, so the callback's error text waits here until
  // get() picks it up.
  std::optional<std::string> body_error;
  // Set when on_write stops the transfer over a non-2xx status, so that get() reports the status
  // and not the write error this causes.
  bool bad_status = false;

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::optional<std::uint64_t> content_length() const {
    curl_off_t len = -1;
    // libcurl gives -1 when the length is unknown, which becomes nullopt. This also works in
    // mid-transfer, which is how download() reports the length with each chunk.
    if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(len);
  }

  std::string status_text() const {
    const long code = status();
    // An HTTP/2 status line has no phrase, so a 404 there still reads "404 Not Found" through the
    // table. A code that the table lacks is shown as the bare number.
    std::string r = reason.empty() ? std::string(http_reason_phrase(code)) : reason;
    return r.empty() ? std::to_string(code) : std::to_string(code) + " " + r;
  }

  // Runs for each header line and acts only on status lines. After a redirect a new status line
  // arrives and replaces the earlier phrase, so the one left belongs to the last response.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      const auto sp1 = line.find(' ');
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the phrase starts at 13. If
      // there is no first space, npos is passed on as it is, because npos + 1 would wrap to 0 and
      // restart the search.
      const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      self->reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
      // The reason phrase travels into error texts: printable ASCII only.
      if (!std::all_of(self->reason.begin(), self->reason.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        // An emptied phrase makes status_text() use the built-in table instead.
        self->reason.clear();
      }
    }
    // libcurl treats any other count as a failure and aborts the transfer.
    return size * count;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const long code = self->status();
    // The body of an error response is dropped here, so an error page never reaches the manifest
    // text or the package file. Returning 0 for a non-empty piece makes libcurl stop.
    if (code < 200 || code > 299) {
      self->bad_status = true;
      return 0;
    }
    auto r = self->on_body(std::string_view(data, size * count));
    if (!r.ok()) {
      self->body_error = r.error();
      return 0;
    }
    return size * count;
  }

  // Runs the GET; answers an error text for a failed transfer: body_error first, then the status
  // (after `status_failure`), `too_large` for a Content-Length above max_bytes, then libcurl's
  // reason (after `failure`).
  Result<void> get(const std::string& target, const std::vector<std::string>& header_lines, const std::string& agent,
                   bool allow_http, long timeout_seconds, std::uint64_t max_bytes, const std::string& too_large,
                   const std::string& failure, const std::string& status_failure) {
    // on_body must be set before this call. The reason, body_error and bad_status fields are not
    // reset here, so each request uses its own Transfer.
    easy.reset(curl_easy_init());
    if (!easy) return err(failure + "the transfer could not start");
    CURL* c = easy.get();
    // curl_slist_append copies the string and returns the list's head. Ownership is released
    // first, since otherwise reset() would free the very list that was just extended.
    for (const auto& h : header_lines) headers.reset(curl_slist_append(headers.release(), h.c_str()));
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, allow_http ? "http,https" : "https");
    // Redirects are held to the same schemes as the first URL: without allow_http, a redirect from
    // https to http fails the transfer instead of being followed.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, allow_http ? "http,https" : "https");
    // Keeps libcurl from using signals for its timeouts, which matters because transfers may run
    // on any thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Zero means no overall limit. download() passes that, which leaves the low-speed rule below
    // to end a stalled transfer: under 1024 bytes per second for 60 seconds.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kUpdateLowSpeedBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kUpdateLowSpeedSeconds);
    // A larger announced Content-Length fails before any body byte is taken.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    const CURLcode rc = curl_easy_perform(c);
    // The order goes from specific to general. When a callback stops the transfer, `rc` is only a
    // write error, so the recorded cause has to be looked at before it.
    if (body_error) return err(*body_error);
    const long code = status();
    // The second half covers a non-2xx response without a body: on_write never ran, so bad_status
    // is still false although libcurl reports success.
    if (bad_status || (rc == CURLE_OK && (code < 200 || code > 299))) return err(status_failure + status_text());
    if (rc == CURLE_FILESIZE_EXCEEDED) return err(too_large);
    if (rc != CURLE_OK) return err(failure + (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
    return ok();
  }
};

// An unlinked temporary file, gone with its descriptor.
Result<os::UniqueFd> temporary_file() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // O_TMPFILE creates a file without a name in `dir`, so no cleanup is needed on any error path:
  // closing the descriptor frees it. The directory's file system must support the flag, or the
  // open fails and the error is returned. O_CLOEXEC keeps the descriptor out of programs started
  // by exec.
  os::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid()) return err("The update download failed: no temporary file: " + std::string(std::strerror(errno)));
  return fd;
}

Result<void> store_package_bytes(int fd, std::string_view bytes) {
  // write_all answers 0 or an errno value, which is why the result goes straight to strerror.
  if (const int code = os::write_all(fd, bytes); code != 0) {
    return err("The update download failed: could not store the package: " + std::string(std::strerror(code)));
  }
  return ok();
}

// Matches whole whitespace-separated words, not substrings, so "version:1.2.3" is not found in a
// text that holds only "version:1.2.30".
bool has_word(std::string_view text, std::string_view word) {
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

Result<ReleaseDate> parse_rfc3339(std::string_view t) {
  const auto bad = [] { return err("the date is not an RFC 3339 date-time"); };
  // Twenty characters is the shortest valid form: 19 up to the seconds, plus "Z". The length test
  // must stay first, as it makes the fixed indexes below valid.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':') {
    return bad();
  }
  ReleaseDate d;
  const auto y = read_number<int>(t.substr(0, 4)), mo = read_number<int>(t.substr(5, 2)),
             da = read_number<int>(t.substr(8, 2)), h = read_number<int>(t.substr(11, 2)),
             mi = read_number<int>(t.substr(14, 2)), s = read_number<int>(t.substr(17, 2));
  if (!y || !mo || !da || !h || !mi || !s) return bad();
  d.year = *y, d.month = *mo, d.day = *da, d.hour = *h, d.minute = *mi, d.second = *s;
  // The month is checked before days_in_month uses it. A seconds value of 60, as in a leap second,
  // is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59) {
    return bad();
  }
  std::string_view rest = t.substr(19);
  if (rest.starts_with('.')) {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    const std::string_view digits = rest.substr(1, n - 1);
    // A lone dot and more than nine digits are both refused; nothing is rounded.
    if (digits.empty() || digits.size() > 9) return bad();
    std::string padded(digits);
    // Padding on the right turns the fraction into nanoseconds: ".5" becomes "500000000". Nine
    // digits are at most 999999999, which fits a uint32_t, so the unchecked dereference below
    // holds.
    padded.resize(9, '0');
    d.nanosecond = *read_number<std::uint32_t>(padded);
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return d;
  // Exactly "+hh:mm" or "-hh:mm" must remain; trailing text or a missing offset fails here.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return bad();
  const auto oh = read_number<int>(rest.substr(1, 2)), om = read_number<int>(rest.substr(4, 2));
  if (!oh || !om || *oh > 23 || *om > 59) return bad();
  // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800. The other
  // fields stay in local time and are not shifted to UTC.
  d.offset_seconds = (rest[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  return d;
}

std::string format_release_date(const ReleaseDate& d) {
  std::string year = std::to_string(d.year);
  while (year.size() < 4) year.insert(year.begin(), '0');
  std::string fraction = std::to_string(d.nanosecond);
  // Needs nanosecond below 1000000000, which parse_rfc3339 ensures; ten digits would make the
  // unsigned subtraction wrap. 5000000 becomes "005000000", then "005" once the trailing zeros go,
  // and 0 ends as "0".
  fraction.insert(fraction.begin(), 9 - fraction.size(), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // Working on the magnitude keeps the divisions below free of negative remainders: -19800 prints
  // as "-05:30:00".
  const int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return year + "-" + two(d.month) + "-" + two(d.day) + " " + std::to_string(d.hour) + ":" + two(d.minute) + ":" +
         two(d.second) + "." + fraction + " " + (d.offset_seconds < 0 ? "-" : "+") + two(off / 3600) + ":" +
         two(off / 60 % 60) + ":" + two(off % 60);
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return err("the version is not a semantic version"); };
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut before the search for "-", so the dash in "1.2.3+a-b" does not start a
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (v.prerelease.empty()) return bad();
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    const auto n = read_number<std::uint64_t>(text.substr(0, dot));
    if (!n) return bad();
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release; identifiers compare numerically when both are numbers.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // With equal numbers, the side without a pre-release is the higher: 1.0.0 comes after
    // 1.0.0-rc.1.
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  }
  std::string_view x = a.prerelease, y = b.prerelease;
  // Each round compares one dot-separated identifier from both sides and moves on only while they
  // are equal.
  while (true) {
    const auto xd = x.find('.'), yd = y.find('.');
    const std::string_view xi = x.substr(0, xd), yi = y.substr(0, yd);
    const auto xn = read_number<std::uint64_t>(xi), yn = read_number<std::uint64_t>(yi);
    if (xn && yn) {
      // Comparing as numbers puts rc.2 before rc.10, which a text comparison would reverse.
      if (*xn != *yn) return *xn < *yn ? -1 : 1;
    } else if (xn || yn) {
      // A numeric identifier ranks below a textual one, so 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (xi != yi) {
      return xi < yi ? -1 : 1;
    }
    const bool x_end = xd == std::string_view::npos, y_end = yd == std::string_view::npos;
    // When all shared identifiers are equal, the shorter list is the lower: alpha comes before
    // alpha.1.
    if (x_end || y_end) return x_end == y_end ? 0 : (x_end ? -1 : 1);
    x = x.substr(xd + 1), y = y.substr(yd + 1);
  }
}

Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  const auto bad = [](const std::string& what) { return err("The update manifest is malformed: " + what + "."); };
  auto parsed = parse_json(body);
  if (!parsed.ok()) return bad("it is not JSON");
  const Json& doc = *parsed;
  if (!doc.is_object()) return bad("it is not a JSON object");
  UpdateManifest m;
  const Json* version = json_member(doc, "version");
  if (version == nullptr || !version->is_string()) return bad("\"version\" is missing or not a string");
  m.version = version->get<std::string>();
  // Only tested here; the manifest keeps the original text, because download() later looks for
  // exactly that text in the trusted comment.
  if (!parse_semver(m.version).ok()) return bad("\"version\" is not a semantic version");
  // A null "notes" or "date" counts as absent, while any other wrong type rejects the manifest.
  if (const Json* notes = json_member(doc, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return bad("\"notes\" is not a string");
    m.notes = notes->get<std::string>();
  }
  if (const Json* date = json_member(doc, "date"); date != nullptr && !date->is_null()) {
    if (!date->is_string()) return bad("\"date\" is not a string");
    auto d = parse_rfc3339(date->get<std::string>());
    if (!d.ok()) return bad("\"date\" is not an RFC 3339 date-time");
    m.date = *d;
  }
  const Json* packages = json_member(doc, "packages");
  if (packages == nullptr || !packages->is_object()) return bad("\"packages\" is missing or not an object");
  // Entries for other platforms are checked too, so one malformed entry rejects the whole
  // manifest. An empty object passes, and select_update reports the missing platform if the
  // version is newer.
  for (const auto& [platform, entry] : packages->items()) {
    if (!entry.is_object()) return bad("a package entry is not an object");
    const Json* u = json_member(entry, "url");
    const Json* size = json_member(entry, "size");
    const Json* sig = json_member(entry, "signature");
    if (u == nullptr || !u->is_string()) return bad("a package has no \"url\"");
    if (size == nullptr || !size->is_number_unsigned()) return bad("a package has no \"size\" in bytes");
    if (sig == nullptr || !sig->is_string()) return bad("a package has no \"signature\"");
    m.packages[platform] = UpdatePackage{u->get<std::string>(), size->get<std::uint64_t>(), sig->get<std::string>()};
  }
  return m;
}

Result<std::optional<Update>> select_update(const UpdateManifest& manifest, std::string_view current_version) {
  TRY(auto offered, parse_semver(manifest.version));
  auto running = parse_semver(current_version);
  if (!running.ok()) return err("The running version is not a semantic version.");
  // Decided before the package lookup, so a program that is up to date gets "no update" even when
  // the manifest has nothing for its platform. Versions that differ only in build metadata count
  // as equal.
  if (compare_semver(offered, *running) <= 0) return std::optional<Update>();
  const auto it = manifest.packages.find(std::string(kUpdatePlatform));
  if (it == manifest.packages.end()) {
    return err(ErrorKind::kNotFound,
               "Velkor could not find a release for " + std::string(kUpdatePlatform) + " on the update server.");
  }
  return std::optional<Update>(
      Update{manifest.version, manifest.notes, manifest.date, std::string(current_version), it->second});
}

Result<SignedUpdater> SignedUpdater::create(UpdaterSettings settings) {
  if (settings.endpoint.empty() || settings.public_key.empty()) return err(std::string(kNotConfigured));
  url::Url endpoint;
  // acceptable_url must run first, as it fills `endpoint`; the path is a list of segments, and the
  // test for an empty one guards back().
  if (!acceptable_url(settings.endpoint, settings.allow_loopback_http, &endpoint) || endpoint.path.empty() ||
      endpoint.path.back() != "latest.json") {
    return err("The update endpoint must be an https URL whose last path segment is latest.json.");
  }
  // Comes before the base64 decoding below, which is already a libsodium call.
  TRY_VOID(sodium_ready());
  // The configured value is the base64 of the whole key file.
  std::string file(settings.public_key.size(), '\0');
  size_t len = 0;
  // Base64 turns four characters into three bytes, so a buffer as long as the input is enough.
  // Line breaks and spaces are skipped; with no end pointer given, any other leftover character
  // makes the call fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), settings.public_key.data(),
                        settings.public_key.size(), "\r\n ", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return err("The updater's public key is malformed.");
  }
  file.resize(len);
  auto key = parse_minisign_public_key(file);
  if (!key.ok()) return err("The updater's public key is malformed.");
  return SignedUpdater(std::move(settings), *key);
}

Result<std::optional<Update>> SignedUpdater::check() const {
  std::string body;
  Transfer t;
  t.on_body = [&body](std::string_view bytes) -> Result<void> {
    body.append(bytes);
    return ok();
  };
  auto got = t.get(settings_.endpoint, {"Accept: application/json"}, settings_.user_agent,
                   settings_.allow_loopback_http, kManifestTimeoutSeconds, kMaxUpdateManifestBytes,
                   "The update manifest is malformed: it is larger than 1 MiB.",
                   "Could not reach the update server: ", "The update server answered with status: ");
  if (!got.ok()) return err(std::move(got).error());
  TRY(auto manifest, parse_update_manifest(body));
  return select_update(manifest, settings_.current_version);
}

// Refuses bad sizes and URLs before touching disk or network, then streams, then verifies. Any
// early return closes the temporary file and so discards what was stored. `on_chunk` must hold a
// callable, as it is called without a test; `finished` may be empty.
Result<DownloadedPackage> SignedUpdater::download(const Update& update, const UpdateChunkFn& on_chunk,
                                                  const std::function<void()>& finished) const {
  const std::uint64_t size = update.package.size;
  if (size > kMaxUpdatePackageBytes) {
    return err("The update package is larger than the limit of " + std::to_string(kMaxUpdatePackageBytes) + " bytes.");
  }
  if (!acceptable_url(update.package.url, settings_.allow_loopback_http, nullptr)) {
    return err("The update package URL must be an https URL.");
  }
  const std::string larger =
      "The update package is larger than the " + std::to_string(size) + " bytes its manifest gives.";

  TRY(auto file, temporary_file());
  Blake2b512 hash;
  std::uint64_t received = 0;
  Transfer t;
  t.on_body = [&](std::string_view bytes) -> Result<void> {
    // Since received never exceeds size, the subtraction cannot wrap. With size 100 and 90
    // received, a piece of 11 bytes is refused before it is hashed or stored. This also catches a
    // response that announced no length.
    if (bytes.size() > size - received) return err(larger);
    received += bytes.size();
    hash.update(bytes);
    TRY_VOID(store_package_bytes(file.get(), bytes));
    // Progress is reported only for bytes that are already stored.
    on_chunk(bytes.size(), t.content_length());
    return ok();
  };
  // No overall time limit: a large package on a slow line is fine as long as it keeps moving.
  auto got = t.get(update.package.url, {"Accept: application/octet-stream"}, settings_.user_agent,
                   settings_.allow_loopback_http, 0, size, larger,
                   "The update download failed: ", "Download request failed with status: ");
  if (!got.ok()) return err(std::move(got).error());
  // A response without a Content-Length can end early and still look complete to libcurl, so the
  // total is compared here.
  if (received != size) {
    return err("The update package is shorter than the " + std::to_string(size) + " bytes its manifest gives.");
  }
  // Marks the end of the transfer, not acceptance: verification below can still fail.
  if (finished) finished();

  const auto verify_failed = [](const std::string& reason) {
    return err("Update signature verification failed: " + reason);
  };
  // Read only now, so a bad signature file fails in verification like any other bad signature.
  auto signature = parse_minisign_signature(update.package.signature);
  if (!signature.ok()) return verify_failed(signature.error());
  const auto digest = hash.finish();
  Result<void> verified = ok();
  // A prehashed signature covers the BLAKE2b digest built during the download, so the file need
  // not be read again.
  if (signature->prehashed) {
    verified = verify_minisign(key_, *signature, digest, std::nullopt);
  } else if (size == 0) {
    // mmap refuses a length of zero, so an empty package is passed as an empty view.
    verified = verify_minisign(key_, *signature, digest, std::string_view());
  } else {
    // The legacy form signs the bytes themselves: map the stored package to hand them over whole.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (map == MAP_FAILED) return verify_failed("the package could not be read back");
    verified = verify_minisign(key_, *signature, digest, std::string_view(static_cast<const char*>(map), size));
    ::munmap(map, size);
  }
  if (!verified.ok()) return verify_failed(verified.error());
  // The trusted comment names what was signed, so an older signed package cannot pass for this one.
  if (!has_word(signature->trusted_comment, "version:" + update.version) ||
      !has_word(signature->trusted_comment, "platform:" + std::string(kUpdatePlatform))) {
    return verify_failed("the trusted comment does not name version " + update.version + " for " +
                         std::string(kUpdatePlatform));
  }
  // Writing left the offset at the end of the file; without this, whoever reads the descriptor
  // next would see no data.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return err("The update package could not be read back.");
  return DownloadedPackage{std::move(file), size};
}

std::string_view http_reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // An unknown code gives an empty view, which status_text() takes as a cue to print the number
  // alone.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "";
}

}  // namespace velkor::update
