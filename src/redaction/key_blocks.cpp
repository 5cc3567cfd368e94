// Private key blocks, hidden whole: PEM blocks but those of public keys and certificates, and
// PuTTY key files.
#include "redaction/key_blocks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "redaction/ranges.h"
#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

// The boundaries of PEM blocks and the lines of PuTTY key files.
constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPuttyHeader = "PuTTY-User-Key-File-";
constexpr std::string_view kPuttyPrivateLines = "Private-Lines:";
constexpr std::string_view kPuttyMacs[] = {"Private-MAC:", "Private-Hash:"};

// The next occurrence of a needle at or after a position, searched again only once passed, so
// that many blocks cost one walk over the text.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t at_or_after(size_t pos) {
    if (found_ == std::string_view::npos) return found_;
    if (!searched_ || found_ < pos) {
      found_ = text_.find(needle_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  size_t found_ = 0;
  bool searched_ = false;
};

// PuTTY key files: from the header (or a "Private-Lines:" without one) through the value of the
// next "Private-MAC:" or "Private-Hash:", or to the next key file or the end of the text.
std::string redact_putty_key_files(std::string_view text) {
  NextOccurrence headers(text, kPuttyHeader);
  NextOccurrence private_lines(text, kPuttyPrivateLines);
  std::array<NextOccurrence, 2> macs = {NextOccurrence(text, kPuttyMacs[0]), NextOccurrence(text, kPuttyMacs[1])};
  std::vector<std::pair<size_t, size_t>> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = std::min(headers.at_or_after(pos), private_lines.at_or_after(pos));
    if (start == std::string_view::npos) break;
    const size_t next_file = headers.at_or_after(start + 1);
    size_t stop = next_file == std::string_view::npos ? text.size() : next_file;
    bool mac_found = false;
    for (size_t k = 0; k < macs.size(); ++k) {
      const size_t mac = macs[k].at_or_after(start);
      if (mac == std::string_view::npos || mac >= stop) continue;
      size_t end = mac + kPuttyMacs[k].size();
      while (end < text.size() && is_blank_or_tab(text[end])) ++end;
      while (end < text.size() && is_ascii_alnum(text[end])) ++end;
      stop = end;
      mac_found = true;
    }
    if (!mac_found) {
      // Without its MAC line the key still ends where a quote closes the text holding it
      // ("printf 'Private-Lines: ...' >> id.ppk"); the private lines never hold a quote.
      const size_t lines = private_lines.at_or_after(start);
      if (lines != std::string_view::npos && lines < stop) {
        for (size_t i = lines; i < stop; ++i) {
          if (is_quote(text[i])) {
            stop = i;
            break;
          }
        }
      }
    }
    blocks.emplace_back(start, stop);
    pos = std::max(stop, start + 1);
  }
  return replace_ranges(text, blocks, kPrivateKeyMarker);
}

// The labels of PEM blocks that hold nothing secret: public keys and certificates are made to be
// handed out.
constexpr std::string_view kPublicPemLabels[] = {
    "PUBLIC KEY",
    "CERTIFICATE",
    "CERTIFICATE REQUEST",
    "NEW CERTIFICATE REQUEST",
    "TRUSTED CERTIFICATE",
    "X509 CRL",
    "PGP SIGNATURE",
    "SIGNATURE",
    "PKCS7",
    "CMS",
};

// Whether the block whose "-----BEGIN" starts at `begin` is public: its label ("-----BEGIN RSA
// PUBLIC KEY-----", "-----BEGIN CERTIFICATE-----") names a public key or a certificate.
bool is_public_pem_block(std::string_view text, size_t begin) {
  constexpr size_t kLongestLabel = 64;
  size_t from = begin + kPemBegin.size();
  if (from >= text.size() || text[from] != ' ') return false;
  ++from;
  const size_t dashes = text.substr(0, from + kLongestLabel).find(kPemDashes, from);
  if (dashes == std::string_view::npos) return false;
  const std::string_view label = text.substr(from, dashes - from);
  if (label.ends_with("PUBLIC KEY") || label.ends_with("PUBLIC KEY BLOCK")) return true;
  return one_of(label, kPublicPemLabels);
}

std::string redact_pem_blocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t begin = text.find(kPemBegin, pos);
    if (begin == std::string_view::npos) break;
    const bool kept = is_public_pem_block(text, begin);
    out.append(text.substr(pos, begin - pos));
    if (!kept) out.append(kPrivateKeyMarker);
    size_t stop = text.size();
    const size_t end = text.find(kPemEnd, begin + kPemBegin.size());
    if (end != std::string_view::npos) {
      const size_t dashes = text.find(kPemDashes, end + kPemEnd.size());
      if (dashes != std::string_view::npos) {
        // An end boundary that never closes must not swallow the start of the next block.
        if (text.substr(dashes, kPemBegin.size()) == kPemBegin) {
          stop = dashes;
        } else {
          stop = dashes + kPemDashes.size();
          while (stop < text.size() && text[stop] == '-') ++stop;
        }
      }
    }
    if (kept) out.append(text.substr(begin, stop - begin));
    pos = stop;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool may_hold_private_key(std::string_view text) {
  return text.find(kPemBegin) != std::string_view::npos || text.find(kPuttyHeader) != std::string_view::npos ||
         text.find(kPuttyPrivateLines) != std::string_view::npos;
}

std::string redact_private_key_blocks(std::string_view text) {
  std::string current(text);
  if (current.find(kPemBegin) != std::string::npos) current = redact_pem_blocks(current);
  if (current.find(kPuttyHeader) != std::string::npos || current.find(kPuttyPrivateLines) != std::string::npos) {
    current = redact_putty_key_files(current);
  }
  return current;
}

}  // namespace velkor::redaction
