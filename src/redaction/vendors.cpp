// Credentials of the shapes their issuers publish: the table of prefixes with the characters and
// lengths of their bodies, the tokens whose shape is more than a prefix (JSON Web Tokens, Discord,
// Telegram and Airtable tokens, Terraform Cloud tokens), and the word pass that hides a
// white-space separated word starting like a long-lived credential.
#include "redaction/vendors.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "common/text.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// The characters a credential's body is drawn from.
enum class TokenBody {
  kUpperDigit,
  kAlnum,
  kWord,
  kBase64Url,
  kBase64UrlDot,
  kBase64UrlPad,
  kBase64UrlPercent,
  kBase64,
  kHex,
  kWordDollar,
};

// What a generated body mixes, so that long names and words of the same characters stay.
enum class Mix {
  kAny,
  kDigitsAndBothCases,  // keeps long hyphenated names ("sk-learn-...") out of a loose prefix
  kLettersAndDigits,    // keeps long upper-case words ("SKILLS...") out of a two-letter prefix
};

// A body bound for a shape judged only as a whole word, never inside a text.
constexpr size_t kWordOnly = std::numeric_limits<size_t>::max();

struct CredentialShape {
  std::string_view prefix;
  TokenBody body;
  size_t min_body;  // the shortest body recognised inside a text
  Mix mix = Mix::kAny;
  // The shortest white-space separated word that is one by its prefix alone; 0 when none is.
  size_t min_word = 0;
};

// Published prefixes of credentials, recognised wherever they start a token, also glued after
// "=", ":", a quote or a bracket. The bodies are as long as the issuers make them (give or take),
// so that a short lookalike inside ordinary text stays. The prefixes are those the services
// publish and secret scanners' rule lists carry. The long-lived ones with a word bound are also
// hidden as a whole word from that length on (redact_standalone_tokens).
constexpr CredentialShape kCredentialShapes[] = {
    // JSON Web Token (base64url of `{"`): inside a text it is found by its parts.
    {"eyJ", TokenBody::kBase64Url, kWordOnly, Mix::kAny, 20},
    // Payment providers' secret keys: inside a text they are found by their mode ("sk_live_").
    {"sk_", TokenBody::kAlnum, kWordOnly, Mix::kAny, 8},
    {"AKIA", TokenBody::kUpperDigit, 16, Mix::kAny, 9},               // AWS access key id, long-term
    {"ASIA", TokenBody::kUpperDigit, 16},                             // AWS access key id, temporary
    {"ABIA", TokenBody::kUpperDigit, 16},                             // AWS STS service bearer token id
    {"ACCA", TokenBody::kUpperDigit, 16},                             // AWS context-specific credential id
    {"ghp_", TokenBody::kAlnum, 20, Mix::kAny, 9},                    // GitHub personal access token, classic
    {"gho_", TokenBody::kAlnum, 20, Mix::kAny, 9},                    // GitHub OAuth access token
    {"ghu_", TokenBody::kAlnum, 20, Mix::kAny, 9},                    // GitHub App user-to-server token
    {"ghs_", TokenBody::kAlnum, 20, Mix::kAny, 9},                    // GitHub App server-to-server token
    {"ghr_", TokenBody::kAlnum, 20, Mix::kAny, 9},                    // GitHub refresh token
    {"github_pat_", TokenBody::kWord, 20, Mix::kAny, 16},             // GitHub personal access token, fine-grained
    {"glpat-", TokenBody::kBase64Url, 20, Mix::kAny, 11},             // GitLab personal access token
    {"glptt-", TokenBody::kBase64Url, 20},                            // GitLab pipeline trigger token
    {"glrt-", TokenBody::kBase64Url, 20},                             // GitLab runner token
    {"gldt-", TokenBody::kBase64Url, 20},                             // GitLab deploy token
    {"glft-", TokenBody::kBase64Url, 20},                             // GitLab feed token
    {"glcbt-", TokenBody::kBase64Url, 20},                            // GitLab CI job token
    {"glsoat-", TokenBody::kBase64Url, 20},                           // GitLab SCIM token
    {"gloas-", TokenBody::kBase64Url, 20},                            // GitLab OAuth application secret
    {"glagent-", TokenBody::kBase64Url, 20},                          // GitLab Kubernetes agent token
    {"glimt-", TokenBody::kBase64Url, 20},                            // GitLab incoming mail token
    {"glffct-", TokenBody::kBase64Url, 20},                           // GitLab feature flag client token
    {"GR1348941", TokenBody::kBase64Url, 20},                         // GitLab runner registration token
    {"xoxb-", TokenBody::kBase64Url, 10, Mix::kAny, 10},              // Slack bot token
    {"xoxp-", TokenBody::kBase64Url, 10, Mix::kAny, 10},              // Slack user token
    {"xoxa-", TokenBody::kBase64Url, 10, Mix::kAny, 10},              // Slack app token
    {"xoxr-", TokenBody::kBase64Url, 10, Mix::kAny, 10},              // Slack refresh token
    {"xoxs-", TokenBody::kBase64Url, 10, Mix::kAny, 10},              // Slack session token
    {"xoxo-", TokenBody::kBase64Url, 10},                             // Slack legacy token
    {"xoxe.xox", TokenBody::kBase64Url, 20},                          // Slack configuration access token
    {"xoxe-", TokenBody::kBase64Url, 10},                             // Slack rotating token
    {"xapp-", TokenBody::kBase64Url, 10, Mix::kDigitsAndBothCases},   // Slack app-level token
    {"AIza", TokenBody::kBase64Url, 35},                              // Google API key
    {"ya29.", TokenBody::kBase64UrlDot, 30},                          // Google OAuth access token
    {"sk_live_", TokenBody::kAlnum, 10},                              // Stripe secret key
    {"sk_test_", TokenBody::kAlnum, 10},                              // Stripe secret key, test mode
    {"sk_prod_", TokenBody::kAlnum, 10},                              // Stripe secret key, production
    {"rk_live_", TokenBody::kAlnum, 10},                              // Stripe restricted key
    {"rk_test_", TokenBody::kAlnum, 10},                              // Stripe restricted key, test mode
    {"rk_prod_", TokenBody::kAlnum, 10},                              // Stripe restricted key, production
    {"whsec_", TokenBody::kAlnum, 20},                                // Stripe webhook signing secret
    {"sk-", TokenBody::kBase64Url, 32, Mix::kDigitsAndBothCases, 8},  // model providers' secret API keys
    {"npm_", TokenBody::kAlnum, 36},                                  // npm access token
    {"pypi-AgEIcHlwaS5vcmc", TokenBody::kBase64Url, 50},              // PyPI upload token
    {"SG.", TokenBody::kBase64UrlDot, 60},                            // SendGrid API key
    {"shpat_", TokenBody::kHex, 32},                                  // Shopify access tokens
    {"shpss_", TokenBody::kHex, 32},
    {"shpca_", TokenBody::kHex, 32},
    {"shppa_", TokenBody::kHex, 32},
    {"dop_v1_", TokenBody::kHex, 64},                       // DigitalOcean personal access token
    {"doo_v1_", TokenBody::kHex, 64},                       // DigitalOcean OAuth token
    {"dor_v1_", TokenBody::kHex, 64},                       // DigitalOcean refresh token
    {"PMAK-", TokenBody::kBase64Url, 40},                   // Postman API key
    {"tskey-", TokenBody::kBase64Url, 20},                  // Tailscale auth, API and client keys
    {"hvs.", TokenBody::kBase64Url, 24},                    // HashiCorp Vault service token
    {"hvb.", TokenBody::kBase64Url, 24},                    // HashiCorp Vault batch token
    {"hf_", TokenBody::kAlnum, 30},                         // Hugging Face access token
    {"api_org_", TokenBody::kAlnum, 30},                    // Hugging Face organisation token
    {"SK", TokenBody::kAlnum, 32, Mix::kLettersAndDigits},  // Twilio API key
    {"AGE-SECRET-KEY-1", TokenBody::kUpperDigit, 50},       // age secret key
    {"lin_api_", TokenBody::kAlnum, 32},                    // Linear API key
    {"pplx-", TokenBody::kAlnum, 40},                       // Perplexity API key
    {"rubygems_", TokenBody::kHex, 40},                     // RubyGems API key
    {"xkeysib-", TokenBody::kBase64Url, 60},                // Brevo (Sendinblue) API key
    {"sntryu_", TokenBody::kHex, 60},                       // Sentry user token
    {"sntrys_", TokenBody::kBase64Url, 60},                 // Sentry organisation token
    {"dp.pt.", TokenBody::kAlnum, 40},                      // Doppler personal token
    {"dp.st.", TokenBody::kBase64UrlDot, 40},               // Doppler service token ("dp.st.prd.<secret>")
    {"dp.ct.", TokenBody::kAlnum, 40},                      // Doppler CLI token
    {"dp.sa.", TokenBody::kAlnum, 40},                      // Doppler service account token
    {"dp.scim.", TokenBody::kAlnum, 40},                    // Doppler SCIM token
    {"dp.audit.", TokenBody::kAlnum, 40},                   // Doppler audit token
    {"dapi", TokenBody::kHex, 32},                          // Databricks API token
    {"pscale_tkn_", TokenBody::kBase64UrlDot, 32},          // PlanetScale API token
    {"pscale_pw_", TokenBody::kBase64UrlDot, 32},           // PlanetScale password
    {"pscale_oauth_", TokenBody::kBase64UrlDot, 32},        // PlanetScale OAuth token
    {"pul-", TokenBody::kHex, 40},                          // Pulumi access token
    {"pnu_", TokenBody::kAlnum, 36},                        // Prefect API key
    {"rdme_", TokenBody::kAlnum, 60},                       // ReadMe API key
    {"shippo_live_", TokenBody::kHex, 40},                  // Shippo API token
    {"shippo_test_", TokenBody::kHex, 40},
    {"glsa_", TokenBody::kWord, 32},         // Grafana service account token
    {"glc_", TokenBody::kBase64, 32},        // Grafana Cloud token: base64, "+", "/" and "=" too
    {"AKCp", TokenBody::kAlnum, 60},         // Artifactory API key
    {"EZAK", TokenBody::kAlnum, 50},         // EasyPost API key
    {"EZTK", TokenBody::kAlnum, 50},         // EasyPost test key
    {"HRKU-AA", TokenBody::kBase64Url, 50},  // Heroku API key
    {"HRKU-", TokenBody::kBase64Url, 32},    // Heroku API key, other bodies (a UUID after the prefix)
    {"fo1_", TokenBody::kBase64Url, 40},     // Fly.io OAuth token
    {"fm1r_", TokenBody::kBase64, 60},       // Fly.io macaroon tokens
    {"fm1a_", TokenBody::kBase64, 60},
    {"sq0atp-", TokenBody::kBase64Url, 22},       // Square access token
    {"sq0csp-", TokenBody::kBase64Url, 40},       // Square OAuth secret
    {"ops_eyJ", TokenBody::kBase64Url, 100},      // 1Password service account token
    {"fio-u-", TokenBody::kBase64Url, 60},        // Frame.io API token
    {"sha256~", TokenBody::kBase64Url, 43},       // OpenShift user token
    {"dt0c01.", TokenBody::kBase64UrlDot, 80},    // Dynatrace API token
    {"duffel_live_", TokenBody::kBase64Url, 40},  // Duffel API token
    {"duffel_test_", TokenBody::kBase64Url, 40},
    {"FLWSECK-", TokenBody::kBase64Url, 30},  // Flutterwave secret key
    {"FLWSECK_TEST-", TokenBody::kBase64Url, 30},
    {"LTAI", TokenBody::kAlnum, 12, Mix::kLettersAndDigits},        // Alibaba Cloud access key id (12 to 20 after it)
    {"key-", TokenBody::kHex, 32},                                  // Mailgun private API key
    {"pubkey-", TokenBody::kHex, 32},                               // Mailgun public validation key
    {"NRAK-", TokenBody::kUpperDigit, 27},                          // New Relic user API key
    {"NRAA-", TokenBody::kAlnum, 27},                               // New Relic admin API key
    {"NRII-", TokenBody::kBase64Url, 32},                           // New Relic insights insert key
    {"NRIQ-", TokenBody::kBase64Url, 32},                           // New Relic insights query key
    {"NRJS-", TokenBody::kHex, 19},                                 // New Relic browser API key
    {"EAAA", TokenBody::kBase64Url, 60, Mix::kDigitsAndBothCases},  // Square access token
    {"ATATT", TokenBody::kBase64UrlPad, 60},                        // Atlassian API token
    {"ATCTT", TokenBody::kBase64UrlPad, 60},                        // Atlassian and Bitbucket access token
    {"ATBB", TokenBody::kAlnum, 32, Mix::kLettersAndDigits},        // Bitbucket app password
    {"sbp_", TokenBody::kHex, 40},                                  // Supabase personal access token
    {"sbp_oauth_", TokenBody::kHex, 40},                            // Supabase OAuth access token
    {"sb_secret_", TokenBody::kBase64Url, 30},                      // Supabase secret API key
    {"figd_", TokenBody::kBase64Url, 40},                           // Figma personal access token
    {"secret_", TokenBody::kAlnum, 43, Mix::kLettersAndDigits},     // Notion integration token
    {"ntn_", TokenBody::kAlnum, 40},                                // Notion integration token
    {"sl.", TokenBody::kBase64UrlDot, 100},                         // Dropbox short-lived access token
    {"pk.eyJ", TokenBody::kBase64UrlDot, 50},                       // Mapbox public token
    {"sk.eyJ", TokenBody::kBase64UrlDot, 50},                       // Mapbox secret token
    {"tk.eyJ", TokenBody::kBase64UrlDot, 50},                       // Mapbox temporary token
    {"CFPAT-", TokenBody::kBase64Url, 43},                          // Contentful personal access token
    {"dckr_pat_", TokenBody::kBase64Url, 27},                       // Docker Hub personal access token
    {"dckr_oat_", TokenBody::kBase64Url, 27},                       // Docker Hub organisation access token
    {"nfp_", TokenBody::kAlnum, 36},                                // Netlify personal access token
    {"rnd_", TokenBody::kAlnum, 32},                                // Render API key
    {"bkua_", TokenBody::kHex, 40},                                 // Buildkite API token
    {"gsk_", TokenBody::kAlnum, 50},                                // Groq API key
    {"r8_", TokenBody::kAlnum, 37},                                 // Replicate API token
    {"xai-", TokenBody::kAlnum, 70},                                // xAI API key
    {"pcsk_", TokenBody::kBase64Url, 50},                           // Pinecone API key
    {"lsv2_pt_", TokenBody::kBase64Url, 40},                        // LangSmith personal token
    {"lsv2_sk_", TokenBody::kBase64Url, 40},                        // LangSmith service key
    {"tvly-", TokenBody::kBase64Url, 32},                           // Tavily API key
    {"nvapi-", TokenBody::kBase64Url, 60},                          // NVIDIA API key
    {"phx_", TokenBody::kAlnum, 40},                                // PostHog personal API key
    {"hcaik_", TokenBody::kAlnum, 40},                              // Honeycomb ingest key
    {"hcxik_", TokenBody::kAlnum, 40},                              // Honeycomb ingest key
    {"fm2_", TokenBody::kBase64, 60},                               // Fly.io macaroon token
    {"CLOJARS_", TokenBody::kHex, 60},                              // Clojars deploy token
    {"lin_oauth_", TokenBody::kHex, 64},                            // Linear OAuth token
    {"oy2", TokenBody::kAlnum, 43, Mix::kLettersAndDigits},         // NuGet API key
    {"squ_", TokenBody::kHex, 40},                                  // SonarQube user token
    {"sqp_", TokenBody::kHex, 40},                                  // SonarQube project token
    {"sqa_", TokenBody::kHex, 40},                                  // SonarQube analysis token
    {"CCIPAT_", TokenBody::kWord, 40},                              // CircleCI personal API token
    {"sgp_", TokenBody::kWord, 40},                                 // Sourcegraph access token
    {"re_", TokenBody::kWord, 30, Mix::kDigitsAndBothCases},        // Resend API key
    {"napi_", TokenBody::kAlnum, 60},                               // Neon API key
    {"pat-na1-", TokenBody::kBase64Url, 36},                        // HubSpot private app token
    {"pat-eu1-", TokenBody::kBase64Url, 36},
    {"tfp_", TokenBody::kWord, 40},                              // Typeform personal token
    {"cio", TokenBody::kAlnum, 32, Mix::kLettersAndDigits},      // crates.io API token
    {"pk_", TokenBody::kWord, 36, Mix::kLettersAndDigits},       // ClickUp personal token
    {"xoxc-", TokenBody::kBase64Url, 40},                        // Slack client token
    {"GOCSPX-", TokenBody::kBase64Url, 28},                      // Google OAuth client secret
    {"AKID", TokenBody::kAlnum, 32, Mix::kLettersAndDigits},     // Tencent Cloud secret id
    {"sk-", TokenBody::kHex, 32},                                // model providers' keys of hex digits
    {"sk-or-v1-", TokenBody::kHex, 64},                          // OpenRouter API key
    {"sk_", TokenBody::kHex, 40},                                // ElevenLabs API key
    {"AKLT", TokenBody::kBase64Url, 40},                         // Volcengine access key id
    {"GOOG1", TokenBody::kUpperDigit, 50},                       // Google Cloud Storage HMAC access id
    {"1//0", TokenBody::kBase64Url, 40},                         // Google OAuth refresh token
    {"AQVN", TokenBody::kBase64Url, 33},                         // Yandex Cloud API key
    {"y0_", TokenBody::kBase64Url, 50},                          // Yandex OAuth token
    {"t1.", TokenBody::kBase64UrlDot, 80},                       // Yandex Cloud IAM token
    {"EAA", TokenBody::kAlnum, 90, Mix::kDigitsAndBothCases},    // Facebook access token
    {"IGQV", TokenBody::kBase64Url, 100},                        // Instagram access token
    {"AAAAAAAAAAAAAAAAAAAA", TokenBody::kBase64UrlPercent, 30},  // Twitter (X) app bearer token
    {"oauth:", TokenBody::kAlnum, 30},                           // Twitch chat OAuth token
    {"rzp_live_", TokenBody::kAlnum, 14},                        // Razorpay key id
    {"rzp_test_", TokenBody::kAlnum, 14},
    {"live_", TokenBody::kHex, 32},                                   // Lob live key
    {"live_", TokenBody::kBase64Url, 30, Mix::kDigitsAndBothCases},   // Mollie, GoCardless live keys
    {"md-", TokenBody::kBase64Url, 22, Mix::kDigitsAndBothCases},     // Mandrill API key
    {"aio_", TokenBody::kAlnum, 28},                                  // Adafruit IO key
    {"ico-", TokenBody::kAlnum, 32},                                  // Infracost API key
    {"tk-us-", TokenBody::kBase64Url, 48},                            // Scalingo API token
    {"dnkey-", TokenBody::kBase64Url, 26},                            // Defined Networking API key
    {"cmVmdGtuOjAxOj", TokenBody::kBase64Url, 40},                    // JFrog reference token
    {"API-", TokenBody::kUpperDigit, 25, Mix::kLettersAndDigits},     // Octopus Deploy API key
    {"pat.", TokenBody::kBase64UrlDot, 60},                           // Harness personal access token
    {"v1.0-", TokenBody::kBase64Url, 150},                            // Cloudflare origin CA key
    {"1000.", TokenBody::kBase64UrlDot, 65, Mix::kLettersAndDigits},  // Zoho OAuth token
    {"access-production-", TokenBody::kBase64Url, 36},                // Plaid access tokens
    {"access-development-", TokenBody::kBase64Url, 36},
    {"access-sandbox-", TokenBody::kBase64Url, 36},
    {"fw_", TokenBody::kAlnum, 24, Mix::kLettersAndDigits},    // Fireworks AI API key
    {"access_token$production$", TokenBody::kWordDollar, 40},  // Braintree access token
    {"access_token$sandbox$", TokenBody::kWordDollar, 40},
};

// A body of letters alone, joined by "-" or "_" and with few upper-case humps, reads as a word or
// a name ("sk-learn", "sk-learn-pipeline"), not as what an issuer generates.
bool body_reads_as_words(std::string_view body) {
  size_t letters = 0;
  size_t humps = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-' || c == '_') continue;
    if (!is_ascii_alpha(c)) return false;
    ++letters;
    if (is_ascii_upper(c) && i > 0 && is_ascii_lower(body[i - 1])) ++humps;
  }
  return letters > 0 && humps * 4 <= letters;
}

// The shapes hidden as a whole word, by the first character of their prefix.
const std::array<std::vector<const CredentialShape*>, 256>& word_shapes_by_first_char() {
  static const auto kByFirst = [] {
    std::array<std::vector<const CredentialShape*>, 256> by_first;
    for (const auto& shape : kCredentialShapes) {
      if (shape.min_word != 0) by_first[static_cast<unsigned char>(shape.prefix.front())].push_back(&shape);
    }
    return by_first;
  }();
  return kByFirst;
}

bool is_standalone_credential(std::string_view word) {
  if (word.size() < 3) return false;
  // Most words start with no credential's prefix: the cheap test of the prefix comes first.
  const auto& shapes = word_shapes_by_first_char()[static_cast<unsigned char>(word.front())];
  const bool shaped = std::any_of(shapes.begin(), shapes.end(), [word](const CredentialShape* shape) {
    return word.size() >= shape->min_word && word.starts_with(shape->prefix) &&
           !body_reads_as_words(word.substr(shape->prefix.size()));
  });
  // A masked credential ("sk_live_****4242") shows its prefix alone.
  return shaped && !is_never_secret(word, 0, word.size());
}

bool in_token_body(char c, TokenBody body) {
  switch (body) {
    case TokenBody::kUpperDigit:
      return is_ascii_upper(c) || is_ascii_digit(c);
    case TokenBody::kAlnum:
      return is_ascii_alnum(c);
    case TokenBody::kWord:
      return is_ascii_alnum(c) || c == '_';
    case TokenBody::kBase64Url:
      return is_base64url_char(c);
    case TokenBody::kBase64UrlDot:
      return is_base64url_char(c) || c == '.';
    case TokenBody::kBase64UrlPad:
      return is_base64url_char(c) || c == '=';
    case TokenBody::kBase64UrlPercent:
      return is_base64url_char(c) || c == '%';
    case TokenBody::kWordDollar:
      return is_ascii_alnum(c) || c == '_' || c == '$';
    case TokenBody::kBase64:
      return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
    case TokenBody::kHex:
      return is_ascii_hex_digit(c);
  }
  return false;
}

bool body_mixes(std::string_view body, Mix mix) {
  bool digit = false;
  bool upper = false;
  bool lower = false;
  for (const char c : body) {
    digit = digit || is_ascii_digit(c);
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
  }
  switch (mix) {
    case Mix::kAny:
      return true;
    case Mix::kDigitsAndBothCases:
      return digit && upper && lower;
    case Mix::kLettersAndDigits:
      return digit && (upper || lower);
  }
  return false;
}

size_t base64url_run_end(std::string_view text, size_t pos) {
  while (pos < text.size() && is_base64url_char(text[pos])) ++pos;
  return pos;
}

// The end of a JSON Web Token starting at `start` (header "eyJ...", payload, signature, each
// separated by "."; an unsigned token ends at its second dot), or npos.
size_t json_web_token_end(std::string_view text, size_t start) {
  constexpr size_t kMinPart = 8;
  if (text.substr(start, 3) != "eyJ") return std::string_view::npos;
  const size_t header_end = base64url_run_end(text, start);
  if (header_end - start < kMinPart || header_end >= text.size() || text[header_end] != '.') {
    return std::string_view::npos;
  }
  const size_t payload_end = base64url_run_end(text, header_end + 1);
  if (payload_end - (header_end + 1) < kMinPart || payload_end >= text.size() || text[payload_end] != '.') {
    return std::string_view::npos;
  }
  size_t end = base64url_run_end(text, payload_end + 1);
  // An encrypted token has five parts.
  while (end + 1 < text.size() && text[end] == '.' && is_base64url_char(text[end + 1])) {
    end = base64url_run_end(text, end + 1);
  }
  return end;
}

// Whether the text starts the way base64 of decimal digits does: each group of four characters
// encodes three digits, which leaves only a few characters possible in each place.
bool starts_like_base64_digits(std::string_view text) {
  static constexpr std::string_view kPlaces[] = {"MNO", "DTjz", "AEIMQUYcgk", "wxyz012345"};
  if (text.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (kPlaces[i % 4].find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The end of a Discord bot token starting at `start` (the user id in base64, a timestamp and an
// HMAC, separated by "."), or npos. Dotted names of code ("MyApplicationConfiguration.Loader.
// initialise...") have the same lengths, so the id must read like base64 of digits, or hold a
// digit with an HMAC that looks generated.
size_t discord_bot_token_end(std::string_view text, size_t start) {
  if (start >= text.size() || (text[start] != 'M' && text[start] != 'N' && text[start] != 'O')) {
    return std::string_view::npos;
  }
  const size_t id_end = base64url_run_end(text, start);
  if (id_end - start < 23 || id_end - start > 28 || id_end >= text.size() || text[id_end] != '.') {
    return std::string_view::npos;
  }
  const size_t time_end = base64url_run_end(text, id_end + 1);
  if (time_end - id_end - 1 < 6 || time_end - id_end - 1 > 7 || time_end >= text.size() || text[time_end] != '.') {
    return std::string_view::npos;
  }
  const size_t end = base64url_run_end(text, time_end + 1);
  if (end - time_end - 1 < 27 || end - time_end - 1 > 40) return std::string_view::npos;
  const std::string_view id = text.substr(start, id_end - start);
  const std::string_view hmac = text.substr(time_end + 1, end - time_end - 1);
  const bool id_has_digit = std::any_of(id.begin(), id.end(), is_ascii_digit);
  if (!starts_like_base64_digits(id) && !(id_has_digit && body_mixes(hmac, Mix::kDigitsAndBothCases))) {
    return std::string_view::npos;
  }
  return end;
}

// The end of a Telegram bot token starting at `start` ("123456789:AA..." with 5 to 16 digits of
// bot id and a 35-character secret; "bot" glued before it in the API's URLs), or npos.
size_t telegram_bot_token_end(std::string_view text, size_t start) {
  size_t i = start;
  if (text.substr(i, 3) == "bot") i += 3;
  const size_t digits_start = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  if (i - digits_start < 5 || i - digits_start > 16 || i >= text.size() || text[i] != ':') {
    return std::string_view::npos;
  }
  const size_t secret_start = i + 1;
  const size_t end = base64url_run_end(text, secret_start);
  const std::string_view secret = text.substr(secret_start, end - secret_start);
  if (secret.size() < 30 || secret.size() > 40) return std::string_view::npos;
  // The secret opens with "A" as the service makes it, or at least looks generated.
  if (secret.front() != 'A' && !body_mixes(secret, Mix::kDigitsAndBothCases)) return std::string_view::npos;
  return end;
}

// The end of an Airtable personal access token starting at `start` ("pat", 14 letters and digits,
// ".", 64 hex digits), or npos.
size_t airtable_token_end(std::string_view text, size_t start) {
  if (text.substr(start, 3) != "pat") return std::string_view::npos;
  size_t i = start + 3;
  const size_t id_start = i;
  while (i < text.size() && is_ascii_alnum(text[i])) ++i;
  if (i - id_start != 14 || i >= text.size() || text[i] != '.') return std::string_view::npos;
  const size_t secret_start = ++i;
  while (i < text.size() && in_token_body(text[i], TokenBody::kHex)) ++i;
  if (i - secret_start < 60 || (i < text.size() && is_ascii_alnum(text[i]))) return std::string_view::npos;
  return i;
}

// The end of a Mailchimp API key starting at `start` (32 hex digits, "-us" and the number of its
// data centre), or npos.
size_t mailchimp_key_end(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size() && i - start < 32 && is_ascii_hex_digit(text[i])) ++i;
  if (i - start != 32 || text.substr(i, 3) != "-us") return std::string_view::npos;
  i += 3;
  const size_t digits = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  if (i == digits || i - digits > 3 || (i < text.size() && is_ascii_alnum(text[i]))) return std::string_view::npos;
  return i;
}

// The end of a Firebase Cloud Messaging server key starting at `start` ("AAAA", 7 characters, ":",
// "APA91b" and a long base64url body), or npos.
size_t push_server_key_end(std::string_view text, size_t start) {
  if (text.substr(start, 4) != "AAAA") return std::string_view::npos;
  const size_t colon = base64url_run_end(text, start + 4);
  if (colon - start != 11 || colon >= text.size() || text[colon] != ':') return std::string_view::npos;
  if (text.substr(colon + 1, 6) != "APA91b") return std::string_view::npos;
  const size_t end = base64url_run_end(text, colon + 7);
  return end - colon - 7 >= 100 ? end : std::string_view::npos;
}

// The end of a Microsoft Entra ID client secret starting at `start` (three characters, a digit,
// "Q~" and 31 to 34 more of letters, digits, ".", "_", "~" and "-"), or npos.
size_t entra_client_secret_end(std::string_view text, size_t start) {
  const auto secret_char = [](char c) { return is_base64url_char(c) || c == '.' || c == '~'; };
  if (start + 6 > text.size()) return std::string_view::npos;
  for (size_t i = start; i < start + 3; ++i) {
    if (!secret_char(text[i]) || text[i] == '-') return std::string_view::npos;
  }
  if (!is_ascii_digit(text[start + 3]) || text.substr(start + 4, 2) != "Q~") return std::string_view::npos;
  constexpr size_t kLongestBody = 34;
  size_t end = start + 6;
  while (end < text.size() && end - start - 6 <= kLongestBody && secret_char(text[end])) ++end;
  const size_t body = end - start - 6;
  return body >= 31 && body <= kLongestBody ? end : std::string_view::npos;
}

// Digest names: "sha512-<base64>" is a file's integrity and "sha256-<hex>" a hash, not credentials.
constexpr std::string_view kDigestNames[] = {"sha",    "sha1", "sha224",  "sha256", "sha384",
                                             "sha512", "md5",  "blake2b", "blake3"};

bool is_prefix_separator(char c) { return c == '_' || c == '-' || c == '~'; }

// The end of a credential of a vendor-style shape that no table names, starting at `start`: a
// short prefix of one to three words of letters and digits, each ended by "_", "-" or "~" ("abc_",
// "xyz-live-"), and a generated body of letters and digits (is_generated_body). A path, a file
// or host name, an address, a hash, a UUID and an identifier_in_snake_case are none. Or npos.
size_t vendor_style_token_end(std::string_view text, size_t start) {
  constexpr size_t kLongestPrefixWord = 10;
  constexpr size_t kMostPrefixWords = 3;
  if (!is_ascii_alpha(text[start])) return std::string_view::npos;
  if (start > 0 && std::string_view("/\\.~%@$").find(text[start - 1]) != std::string_view::npos) {
    return std::string_view::npos;
  }
  size_t end = start;
  while (end < text.size() && (is_ascii_alnum(text[end]) || is_prefix_separator(text[end]))) ++end;
  if (end < text.size() && (text[end] == '/' || text[end] == '\\' || text[end] == '@' ||
                            (text[end] == '.' && end + 1 < text.size() && is_ascii_alnum(text[end + 1])))) {
    return std::string_view::npos;
  }
  size_t body_start = end;
  while (body_start > start && !is_prefix_separator(text[body_start - 1])) --body_start;
  if (body_start == start || end - body_start < 30) return std::string_view::npos;
  size_t words = 0;
  size_t length = 0;
  for (size_t i = start; i < body_start; ++i) {
    if (!is_prefix_separator(text[i])) {
      if (++length > kLongestPrefixWord) return std::string_view::npos;
      continue;
    }
    if (length == 0 || ++words > kMostPrefixWords) return std::string_view::npos;
    if (words == 1) {
      const std::string first = ascii_lower(text.substr(start, length));
      if (length < 2 || one_of(first, kDigestNames)) {
        return std::string_view::npos;
      }
    }
    length = 0;
  }
  return is_generated_body(text.substr(body_start, end - body_start)) ? end : std::string_view::npos;
}

// The shapes recognised inside a text by the first character of their prefix.
const std::array<std::vector<const CredentialShape*>, 256>& shapes_by_first_char() {
  static const auto kByFirst = [] {
    std::array<std::vector<const CredentialShape*>, 256> by_first;
    for (const auto& shape : kCredentialShapes) {
      if (shape.min_body != kWordOnly) by_first[static_cast<unsigned char>(shape.prefix.front())].push_back(&shape);
    }
    return by_first;
  }();
  return kByFirst;
}

// The end of the credential of a known shape starting at `start`, or npos.
size_t embedded_token_end(std::string_view text, size_t start) {
  const char first = text[start];
  if (first == 'e') {
    if (const size_t end = json_web_token_end(text, start); end != std::string_view::npos) return end;
  }
  if (first == 'M' || first == 'N' || first == 'O') {
    if (const size_t end = discord_bot_token_end(text, start); end != std::string_view::npos) return end;
  }
  if (is_ascii_digit(first) || first == 'b') {
    if (const size_t end = telegram_bot_token_end(text, start); end != std::string_view::npos) return end;
  }
  if (first == 'p') {
    if (const size_t end = airtable_token_end(text, start); end != std::string_view::npos) return end;
  }
  if (is_ascii_hex_digit(first)) {
    if (const size_t end = mailchimp_key_end(text, start); end != std::string_view::npos) return end;
  }
  if (first == 'A') {
    if (const size_t end = push_server_key_end(text, start); end != std::string_view::npos) return end;
  }
  if (const size_t end = entra_client_secret_end(text, start); end != std::string_view::npos) return end;
  for (const CredentialShape* shape : shapes_by_first_char()[static_cast<unsigned char>(first)]) {
    if (text.substr(start, shape->prefix.size()) != shape->prefix) continue;
    const size_t body_start = start + shape->prefix.size();
    size_t end = body_start;
    while (end < text.size() && in_token_body(text[end], shape->body)) ++end;
    // Running on into a longer word (lower case after an upper-case id, say) is no match.
    if (end < text.size() && is_ascii_alnum(text[end])) continue;
    const std::string_view body = text.substr(body_start, end - body_start);
    if (body.size() < shape->min_body || !body_mixes(body, shape->mix)) continue;
    return end;
  }
  return vendor_style_token_end(text, start);
}

// Whether a token of a known shape may start with the character.
const std::array<bool, 256>& embedded_first_chars() {
  static const auto kFirstChars = [] {
    std::array<bool, 256> first{};
    for (const char c : std::string_view("eMNOb0123456789")) first[static_cast<unsigned char>(c)] = true;
    for (int c = 0; c < 256; ++c)
      first[static_cast<size_t>(c)] = first[static_cast<size_t>(c)] || is_ascii_alpha(static_cast<char>(c));
    for (const auto& shape : kCredentialShapes) {
      if (shape.min_body != kWordOnly) first[static_cast<unsigned char>(shape.prefix.front())] = true;
    }
    return first;
  }();
  return kFirstChars;
}

}  // namespace

bool words_unchanged(std::string_view text) {
  bool word_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c >= 0x09 && c <= 0x0D)) return false;
    if (c == ' ') {
      if (word_start) return false;  // leading, or a second blank in a row
      word_start = true;
      continue;
    }
    if (word_start) {
      word_start = false;
      if (is_standalone_credential(text.substr(i, text.find(' ', i) - i))) return false;
    }
  }
  return text.empty() || text.back() != ' ';
}

std::string redact_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out += redact_standalone_tokens(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    char32_t cp = 0;
    const size_t n = decode_utf8(text, pos, cp);
    if (n != 0 && is_unicode_whitespace(cp)) {
      flush(pos);
      pos += n;
      continue;
    }
    if (word_start == std::string_view::npos) word_start = pos;
    pos += n == 0 ? 1 : n;
  }
  flush(text.size());
  return out;
}

std::string redact_embedded_tokens(std::string_view text) {
  const auto& first_chars = embedded_first_chars();
  HiddenRanges hidden;
  size_t i = 0;
  while (i < text.size()) {
    if (first_chars[static_cast<unsigned char>(text[i])] && (i == 0 || !is_word_char(text[i - 1]))) {
      const size_t end = embedded_token_end(text, i);
      if (end != std::string_view::npos) {
        hidden.add(text, i, end);
        i = end;
        continue;
      }
    }
    ++i;
  }
  return hidden.applied(text);
}

std::string redact_atlas_tokens(std::string_view text) {
  HiddenRanges hidden;
  size_t search = 0;
  while (true) {
    const size_t infix = text.find(kAtlasInfix, search);
    if (infix == std::string_view::npos) break;
    search = infix + kAtlasInfix.size();
    size_t start = infix;
    while (start > 0 && infix - start < 32 && is_ascii_alnum(text[start - 1])) --start;
    const size_t end = base64url_run_end(text, search);
    if (infix - start < 10 || end - search < 40) continue;
    hidden.add(text, start, end);
    search = end;
  }
  return hidden.applied(text);
}

bool may_hold_otp_seed(std::string_view lower) {
  for (const std::string_view word : {"otp", "2fa", "mfa", "authenticator", "two-factor"}) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string redact_otp_seeds(std::string_view text) {
  constexpr size_t kShortestSeed = 16;
  constexpr size_t kGroup = 4;  // seeds are shown in groups of four ("JBSW Y3DP EHPK 3PXP")
  auto is_base32 = [](char c) { return is_ascii_upper(c) || (c >= '2' && c <= '7'); };
  HiddenRanges hidden;
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t line_end = line_start;
    while (line_end < text.size() && text[line_end] != '\n' && text[line_end] != '\r') ++line_end;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    if (may_hold_otp_seed(ascii_lower(line))) {
      size_t i = line_start;
      while (i < line_end) {
        if (!is_base32(text[i]) || (i > line_start && is_ascii_alnum(text[i - 1]))) {
          ++i;
          continue;
        }
        // A run of base32 letters, or groups of four of them apart by single blanks.
        size_t end = i;
        size_t letters = 0;
        bool digit = false;
        while (true) {
          const size_t group = end;
          while (end < line_end && is_base32(text[end])) {
            digit = digit || is_ascii_digit(text[end]);
            ++end;
          }
          letters += end - group;
          if (end - group != kGroup || end + 1 >= line_end || text[end] != ' ' || !is_base32(text[end + 1])) break;
          ++end;
        }
        while (end < line_end && text[end] == '=') ++end;
        const bool word_ends = end == line_end || !is_ascii_alnum(text[end]);
        if (letters >= kShortestSeed && digit && word_ends) hidden.add(text, i, end);
        i = std::max(end, i + 1);
      }
    }
    line_start = line_end + 1;
  }
  return hidden.applied(text);
}

size_t known_prefix_length(std::string_view text) {
  for (const CredentialShape& shape : kCredentialShapes) {
    if (shape.prefix.size() >= 3 && text.starts_with(shape.prefix)) return shape.prefix.size();
  }
  return 0;
}

bool text_holds_embedded_token(std::string_view text) {
  const auto& first_chars = embedded_first_chars();
  for (size_t i = 0; i < text.size(); ++i) {
    if (!first_chars[static_cast<unsigned char>(text[i])]) continue;
    if (i > 0 && is_word_char(text[i - 1])) continue;
    if (embedded_token_end(text, i) != std::string_view::npos) return true;
  }
  return false;
}

bool is_credential_word(std::string_view word) { return is_standalone_credential(word); }

std::string redact_standalone_tokens(std::string_view word) {
  return is_standalone_credential(word) ? std::string(kRedactionMarker) : std::string(word);
}

}  // namespace velkor::redaction
