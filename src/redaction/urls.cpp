// The URL passes of the worker log's redaction: the password of a URL's user part, the secret
// paths of webhook URLs, signature query values, and URLs whose query reads differently once
// percent-decoded.
#include "redaction/urls.h"

#include <algorithm>
#include <cstddef>

#include "common/text.h"
#include "common/url.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"

namespace velkor::redaction {
namespace {

// URL paths whose rest is the credential itself: whoever has the path can post as the owner.
// Discord's versioned routes ("discord.com/api/v10/webhooks/") are matched apart.
constexpr std::string_view kSecretUrlPaths[] = {
    "hooks.slack.com/services/",
    "hooks.slack.com/workflows/",
    "hooks.slack.com/triggers/",
    "discord.com/api/webhooks/",
    "discordapp.com/api/webhooks/",
    ".webhook.office.com/webhookb2/",
    "outlook.office.com/webhook/",
    "outlook.office365.com/webhook/",
    "hooks.zapier.com/hooks/catch/",
    "maker.ifttt.com/use/",
    "/with/key/",
};

constexpr std::string_view kDiscordApiRoutes[] = {"discord.com/api/v", "discordapp.com/api/v"};

// Path segments after which any URL's random-looking segment is a webhook's secret.
constexpr std::string_view kWebhookSegments[] = {"hooks",    "hook",      "webhook",
                                                 "webhooks", "webhookb2", "incomingwebhook"};

// Query parameters that carry a request's signature (Azure SAS, S3 and Cloud Storage presigned
// URLs, CloudFront, OAuth 1), matched in any case.
constexpr std::string_view kSignatureParameters[] = {"sig", "signature", "x-amz-signature", "x-goog-signature",
                                                     "oauth_signature"};

// The characters that end a URL's user and host part: white space, quotes, brackets, and the start
// of its path, query or fragment.
constexpr CharSet kAuthorityEnds = char_set("\t\n\r \"#'/<>?\\`");
bool ends_url_authority(char c) { return in_set(kAuthorityEnds, c); }

bool ends_url(char c) { return c != '/' && c != '?' && c != '#' && ends_url_authority(c); }

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

struct UrlSpan {
  size_t start;      // the scheme's first character
  size_t authority;  // just past "://"
  size_t end;        // the first character that is no longer part of the URL
};

// Calls visit(span) for each "scheme://..." of the text, in order, a URL inside another's query
// too. Each character is looked at a bounded number of times: a scheme is looked for back only to
// the "://" before, and URLs inside another end where it ends.
template <class Visit>
void for_each_url(std::string_view text, Visit&& visit) {
  size_t search = 0;
  size_t end = 0;
  while (true) {
    const size_t separator = text.find("://", search);
    if (separator == std::string_view::npos) return;
    size_t start = separator;
    while (start > search && is_scheme_char(text[start - 1])) --start;
    if (end <= separator) {
      end = separator + 3;
      while (end < text.size() && !ends_url(text[end])) ++end;
    }
    if (start < separator && is_ascii_alpha(text[start])) visit(UrlSpan{start, separator + 3, end});
    search = separator + 3;
  }
}

bool is_webhook_secret_char(char c) { return is_base64url_char(c) || c == '/' || c == '@' || c == '.'; }

// Where the secret of a webhook URL starts when a known route starts at `pos` of the lower-case
// text, or npos.
size_t webhook_secret_start(std::string_view lower, size_t pos) {
  for (const std::string_view route : kSecretUrlPaths) {
    if (lower.substr(pos, route.size()) == route) return pos + route.size();
  }
  for (const std::string_view route : kDiscordApiRoutes) {
    if (lower.substr(pos, route.size()) != route) continue;
    size_t i = pos + route.size();
    const size_t digits = i;
    while (i < lower.size() && is_ascii_digit(lower[i])) ++i;
    constexpr std::string_view kWebhooks = "/webhooks/";
    if (i > digits && lower.substr(i, kWebhooks.size()) == kWebhooks) return i + kWebhooks.size();
  }
  return std::string_view::npos;
}

// A path segment that looks generated: long, with letters and digits changing places often, as
// random ids and tokens do and words, dates and numbers do not.
bool looks_random(std::string_view segment) {
  if (segment.size() < 16) return false;
  int changes = 0;
  for (size_t i = 1; i < segment.size(); ++i) {
    const char a = segment[i - 1];
    const char b = segment[i];
    if ((is_ascii_alpha(a) && is_ascii_digit(b)) || (is_ascii_digit(a) && is_ascii_alpha(b))) ++changes;
  }
  return changes >= 3;
}

// The URL with its percent-escapes decoded, and "+" read as a blank in its query.
std::string percent_decoded(std::string_view url) {
  // No escape holds the "?" (it is no hex digit), so the two halves decode as the whole would.
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return url::percent_decode(url);
  return url::percent_decode(url.substr(0, query)) + url::percent_decode(url.substr(query), /*plus_as_space=*/true);
}

}  // namespace

std::string redact_url_passwords(std::string_view text) {
  HiddenRanges hidden;
  size_t search = 0;
  while (true) {
    const size_t found = text.find("://", search);
    if (found == std::string_view::npos) break;
    const size_t authority_start = found + 3;
    size_t authority_end = authority_start;
    while (authority_end < text.size() && !ends_url_authority(text[authority_end])) ++authority_end;
    search = authority_end == authority_start ? authority_start : authority_end;
    if (found == 0 || !is_ascii_alnum(text[found - 1])) continue;
    const std::string_view authority = text.substr(authority_start, authority_end - authority_start);
    // The last "@" ends the user part: a password typed without escaping may hold one itself.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
      // A Sentry DSN's user is its key: 32 hex digits before an ingest host.
      const std::string_view user = authority.substr(0, at);
      const bool key = user.size() == 32 && std::all_of(user.begin(), user.end(), is_ascii_hex_digit);
      if (key && authority.substr(at).find("sentry") != std::string_view::npos) {
        hidden.add(text, authority_start, authority_start + at);
      }
      continue;
    }
    if (colon + 1 == at) continue;
    const size_t password_start = authority_start + colon + 1;
    if (text.substr(password_start, at - colon - 1) == kRedactionMarker) continue;
    hidden.add(text, password_start, authority_start + at);
  }
  return hidden.applied(text);
}

std::string redact_schemeless_userinfo(std::string_view text) {
  constexpr std::string_view kNotUsers[] = {"mailto", "sip", "sips", "xmpp", "tel", "news", "im"};
  constexpr size_t kLongestPart = 128;
  const CharSet ends_password = char_set(" \t\r\n\"'`:/@(<[=,;");
  HiddenRanges hidden;
  size_t at = text.find('@');
  while (at != std::string_view::npos) {
    const size_t next_at = text.find('@', at + 1);
    // An image's tag before its digest ("python:3.12-slim@sha256:...") is no password.
    if (at + 1 >= text.size() || !is_ascii_alnum(text[at + 1]) || text.substr(at + 1).starts_with("sha")) {
      at = next_at;
      continue;
    }
    size_t from = at;
    while (from > 0 && at - from < kLongestPart && !in_set(ends_password, text[from - 1])) --from;
    if (from == 0 || text[from - 1] != ':' || from == at) {
      at = next_at;
      continue;
    }
    const size_t colon = from - 1;
    size_t user = colon;
    while (
        user > 0 && colon - user < kLongestPart &&
        (is_ascii_alnum(text[user - 1]) || text[user - 1] == '_' || text[user - 1] == '-' || text[user - 1] == '.')) {
      --user;
    }
    const bool bounded =
        user == 0 || std::string_view(" \t\r\n\"'`/=(,[<>").find(text[user - 1]) != std::string_view::npos;
    const std::string name = ascii_lower(text.substr(user, colon - user));
    if (user < colon && bounded && !one_of(name, kNotUsers) && is_value_shaped(text.substr(from, at - from))) {
      hidden.add(text, from, at);
    }
    at = next_at;
  }
  return hidden.applied(text);
}

std::string redact_secret_url_paths(std::string_view text) {
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  size_t i = 0;
  while (i < lower.size()) {
    const char c = lower[i];
    if (c != 'h' && c != 'd' && c != '.' && c != 'o' && c != 'm' && c != '/') {
      ++i;
      continue;
    }
    const size_t secret_start = webhook_secret_start(lower, i);
    if (secret_start == std::string_view::npos) {
      ++i;
      continue;
    }
    size_t secret_end = secret_start;
    while (secret_end < text.size() && is_webhook_secret_char(text[secret_end])) ++secret_end;
    hidden.add(text, secret_start, secret_end);
    i = std::max(secret_end, secret_start);
  }
  return hidden.applied(text);
}

std::string redact_webhook_paths(std::string_view text) {
  HiddenRanges hidden;
  size_t walked = 0;  // the end of the last path walked: a URL inside it was walked with it
  for_each_url(text, [&](const UrlSpan& url) {
    if (url.start < walked) return;
    size_t path = url.authority;
    while (path < url.end && text[path] != '/' && text[path] != '?' && text[path] != '#') ++path;
    if (path >= url.end || text[path] != '/') return;
    size_t path_end = path;
    while (path_end < url.end && text[path_end] != '?' && text[path_end] != '#') ++path_end;
    walked = path_end;
    const std::string_view path_text = text.substr(0, path_end);
    size_t secret_start = std::string_view::npos;
    size_t segment = path + 1;
    while (segment < path_end) {
      size_t segment_end = path_text.find('/', segment);
      if (segment_end == std::string_view::npos || segment_end > path_end) segment_end = path_end;
      const std::string_view name = text.substr(segment, segment_end - segment);
      if (secret_start == std::string_view::npos) {
        for (const std::string_view hook : kWebhookSegments) {
          if (ascii_iequals(name, hook)) secret_start = segment_end + 1;
        }
      } else if (looks_random(name)) {
        hidden.add(text, secret_start, path_end);
        return;
      }
      segment = segment_end + 1;
    }
  });
  return hidden.applied(text);
}

std::string redact_signature_parameters(std::string_view text) {
  HiddenRanges hidden;
  size_t i = 0;
  while (i < text.size()) {
    const bool starts_name = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == ';' ||
                             is_blank_or_tab(text[i - 1]) || is_quote(text[i - 1]) || text[i - 1] == '\n';
    const char c = ascii_lower(text[i]);
    if (!starts_name || (c != 's' && c != 'x' && c != 'o')) {
      ++i;
      continue;
    }
    size_t value_start = std::string_view::npos;
    for (const std::string_view name : kSignatureParameters) {
      if (starts_with_ascii_ci(text, i, name) && i + name.size() < text.size() && text[i + name.size()] == '=') {
        value_start = i + name.size() + 1;
        break;
      }
    }
    if (value_start == std::string_view::npos) {
      ++i;
      continue;
    }
    // OAuth 1's Authorization header quotes its parameters: oauth_signature="...".
    if (value_start < text.size() && text[value_start] == '"') ++value_start;
    size_t value_end = value_start;
    while (value_end < text.size() && text[value_end] != '#' && !is_value_delimiter(text[value_end])) ++value_end;
    hidden.add(text, value_start, value_end);
    i = std::max(value_end, i + 1);
  }
  return hidden.applied(text);
}

std::string redact_encoded_urls(std::string_view text, TextPass passes) {
  std::string out;
  size_t pos = 0;
  size_t covered = 0;  // the end of the last URL decoded: a URL inside it was decoded with it
  for_each_url(text, [&](const UrlSpan& span) {
    if (span.start < covered) return;
    covered = span.end;
    const std::string_view url = text.substr(span.start, span.end - span.start);
    const bool plus_in_query = url.find('?') != std::string_view::npos && url.find('+') != std::string_view::npos;
    if (url.find('%') == std::string_view::npos && !plus_in_query) return;
    const std::string decoded = percent_decoded(url);
    if (decoded == url) return;
    std::string redacted = passes(decoded);
    if (redacted == decoded) return;
    out.append(text.substr(pos, span.start - pos));
    out.append(redacted);
    pos = span.end;
  });
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

}  // namespace velkor::redaction
