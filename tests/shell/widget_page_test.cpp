/*
 * Checks the fixed page that hosts widget content: that the response does not depend on the
 * request, and that the policy and the script hold the rules that isolate the content. The script
 * is examined as text and is not run.
 */
#include "shell/widget_page.h"

#include <gtest/gtest.h>

namespace velkor::shell {
namespace {

// Expected both in the response header and in the page's meta tag, so a change to the policy has
// to reach both places.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline' data:; img-src data: "
    "blob:; font-src data:; connect-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src "
    "'none'";

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The two requests differ in address, method and window label, yet status, headers and body are
// equal. The sandbox rule stands in the header, since browsers ignore it in a meta tag.
TEST(WidgetPage, EveryRequestGetsTheSameSandboxedPage) {
  const auto first = serve_widget_page({"tarn-widget://x", "GET", "main"});
  const auto second = serve_widget_page({"tarn-widget://a/b?c", "POST", "screen-control-hud"});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "text/html; charset=utf-8"},
                               {"Content-Security-Policy", std::string("sandbox allow-scripts; ") + kPolicy},
                               {"Cache-Control", "no-store"},
                           }));
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.headers, first.headers);
  EXPECT_EQ(second.body, first.body);
}

TEST(WidgetPage, PageHeadInOrderAndOneInlineScript) {
  const std::string page = serve_widget_page({}).body;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  const std::vector<std::string> in_order = {
      "<head>",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + kPolicy + "\">",
      "<title>Velkor Widget</title>",
      "</head>",
      "<body>\n<script>\n// Only the embedding window may initialize this opaque, script-only sandbox.\n",
      "</script>\n</body>\n</html>",
  };
  size_t at = 0;
  for (const auto& part : in_order) {
    const size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    // The next search begins after the part just found, which is what makes the list a check of
    // order and not just of presence.
    at = found + part.size();
  }
  // The closing tag is not counted, because of its slash.
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "<meta"), 3u);
  EXPECT_EQ(count(page, "sandbox"), 1u);  // only in the comment: a meta policy cannot sandbox
  // These fragments cover the handshake: the page refuses to run unembedded, accepts messages from
  // its parent alone, checks the type of the HTML and writes it into the document. They must match
  // to the character, so even a change of spacing in the script fails here.
  for (const char* rule :
       {"window.parent === window", "event.source !== window.parent", "\"tarn-widget-render\"",
        "typeof data.html !== \"string\"", "removeEventListener", "document.open()", "document.write(data.html)",
        "document.close()", "postMessage({ type: \"tarn-widget-ready\" }, \"*\")"}) {
    EXPECT_NE(page.find(rule), std::string::npos) << rule;
  }
}

}  // namespace
}  // namespace velkor::shell
