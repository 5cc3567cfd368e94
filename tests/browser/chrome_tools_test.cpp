/*
 * Checks how browser tool calls with JSON arguments become Chrome DevTools calls, and how the
 * generated wait and scroll functions behave when Node.js runs them. The translation tests compare
 * JSON: one helper flattens the calls or the refusal, another builds the same shape from a compact
 * table text. The page function tests gather their runs, hand them to a single Node.js process and
 * match the reports to the cases by index, so runs and cases must stay in the same order. Expected
 * wait times are exact on the virtual clock and lower bounds on real timers.
 */
#include "browser/chrome_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "os/process.h"
#include "support/needs.h"

namespace velkor::browser {
namespace {

using namespace std::chrono_literals;

// Malformed text makes the parser throw, so a typo in a table row fails its test instead of being
// compared as some other value.
Json parsed(std::string_view text) { return Json::parse(text); }

// The calls as one JSON array of {"arguments", "name"}, or the refusal text as a JSON string.
Json translated(std::string_view tool, std::string_view args_json) {
  const auto calls = chrome_devtools_tool_calls(tool, parsed(args_json));
  // A refusal becomes a JSON string and a success an array. The two can never be equal, so one
  // EXPECT_EQ checks both the outcome and its content.
  if (!calls.ok()) return Json(calls.error());
  // Starting from an explicit empty array makes a result without calls compare as [] and not as
  // null.
  Json out = Json::array();
  for (const auto& call : *calls) out.push_back(Json{{"arguments", call.arguments}, {"name", call.name}});
  return out;
}

struct TranslationCase {
  const char* tool;
  const char* args;
  // The order of the pairs matters, because arrays compare element by element: a fill followed by
  // Enter is not equal to Enter followed by a fill.
  const char* calls;  // [[name, arguments], ...]
};

// Turns the short table form into the shape that translated() gives. For example
// [["click",{"uid":"e1"}]] becomes [{"arguments":{"uid":"e1"},"name":"click"}]. A pair with fewer
// than two elements makes at() throw.
Json expected_calls(std::string_view pairs) {
  Json out = Json::array();
  for (const auto& pair : parsed(pairs)) out.push_back(Json{{"arguments", pair.at(1)}, {"name", pair.at(0)}});
  return out;
}

// Builds the exact function text expected for a scroll, such as () => { window.scrollBy(0, 600);
// return "Scrolled down"; }. The distances are passed as text so that the smallest 64-bit integer
// can be written without a C++ literal that overflows. The message goes through dump() to get its
// quotes and escapes.
std::string scroll(std::string_view dx, std::string_view dy, std::string_view said) {
  return "() => { window.scrollBy(" + std::string(dx) + ", " + std::string(dy) + "); return " + Json(said).dump() +
         "; }";
}

// Arguments are JSON texts so that 1.5 and 1e3 arrive as the fractions and exponents they are.
TEST(ChromeToolTranslation, EveryToolOfTheTable) {
  // Several rows show how a key is passed over in favour of the next one. A blank string counts as
  // not given, so a ref of three spaces yields to uid "e2". A number with a fraction or a decimal
  // point is not an integer, so index 1.0 yields to pageId 3. For resize, width and height are
  // settled separately: 800.5 falls back to 1280 while 600 is kept. An orientation of exactly
  // "landscape" or "portrait", after trimming and ignoring case, reorders the preset's sides;
  // "landscape-left" leaves tablet at 820 x 1180.
  const TranslationCase cases[] = {
      // navigate: the timeout is left out when no key holds an integer
      {"browser.navigate", R"({"url":" https://a.test/ ","timeout_ms":1.5,"timeout":300})",
       R"([["navigate_page",{"timeout":300,"type":"url","url":"https://a.test/"}]])"},
      {"browser.navigate", R"({"timeout_ms":1e3})", R"([["navigate_page",{"type":"url","url":""}]])"},
      {"browser.navigate", "{}", R"([["navigate_page",{"type":"url","url":""}]])"},
      // click: a CSS selector travels as the uid text; strings are not booleans
      {"browser.click", R"({"selector":"#go"})", R"([["click",{"dblClick":false,"uid":"#go"}]])"},
      {"browser.click", "{}", R"([["click",{"dblClick":false,"uid":""}]])"},
      {"browser.click", R"({"ref":"[ref=e3]","uid":"e9","doubleClick":"yes","dblClick":true})",
       R"([["click",{"dblClick":true,"uid":"e3"}]])"},
      // type: with a reference a fill (and Enter), without one type_text; no null submitKey
      {"browser.type", R"({"text":" hello ","ref":"[ref=e7]","submit":true})",
       R"([["fill",{"uid":"e7","value":"hello"}],["press_key",{"key":"Enter"}]])"},
      {"browser.typeText", R"({"text":" hello ","ref":"[ref=e7]","submit":true})",
       R"([["fill",{"uid":"e7","value":"hello"}],["press_key",{"key":"Enter"}]])"},
      {"browser.type", R"({"text":"hello","submit":true})", R"([["type_text",{"submitKey":"Enter","text":"hello"}]])"},
      {"browser.typeText", R"({"text":"hello","submit":true})",
       R"([["type_text",{"submitKey":"Enter","text":"hello"}]])"},
      {"browser.type", R"({"text":"hello","submit":"true"})", R"([["type_text",{"text":"hello"}]])"},
      {"browser.type", R"({"text":"hello","submit":false,"ref":"   ","uid":"e2"})",
       R"([["fill",{"uid":"e2","value":"hello"}]])"},
      {"browser.type", R"({"element":"e4"})", R"([["fill",{"uid":"e4","value":""}]])"},
      {"browser.type", "{}", R"([["type_text",{"text":""}]])"},
      // snapshot
      {"browser.snapshot", "{}", R"([["take_snapshot",{"verbose":false}]])"},
      {"browser.snapshot", R"({"verbose":true})", R"([["take_snapshot",{"verbose":true}]])"},
      // screenshot: "uid" and "filePath" only when given; "selector" is not a screenshot key
      {"browser.screenshot", "{}", R"([["take_screenshot",{"format":"png","fullPage":true}]])"},
      {"browser.screenshot", R"({"filename":" shot.png ","type":"jpeg","full_page":false,"ref":"[e2]"})",
       R"([["take_screenshot",{"filePath":"shot.png","format":"jpeg","fullPage":false,"uid":"e2"}]])"},
      {"browser.screenshot", R"({"selector":"#x","format":"webp","uid":"ref="})",
       R"([["take_screenshot",{"format":"webp","fullPage":true,"uid":""}]])"},
      // evaluate and run_code
      {"browser.evaluate", R"({"script":"() => 1","args":[{"uid":"e1"}]})",
       R"([["evaluate_script",{"args":[{"uid":"e1"}],"function":"() => 1"}]])"},
      {"browser.evaluate", "{}", R"([["evaluate_script",{"args":[],"function":""}]])"},
      {"browser.evaluate", R"({"function":"f","script":"g","args":"x"})",
       R"([["evaluate_script",{"args":"x","function":"f"}]])"},
      {"browser.run_code", R"({"code":"() => 2","args":null})",
       R"([["evaluate_script",{"args":[],"function":"() => 2"}]])"},
      // history
      {"browser.go_back", R"({"url":"x"})", R"([["navigate_page",{"type":"back"}]])"},
      {"browser.go_forward", "{}", R"([["navigate_page",{"type":"forward"}]])"},
      // hover, keys
      {"browser.hover", R"({"uid":" 'e5' "})", R"([["hover",{"uid":"e5"}]])"},
      {"browser.press_key", R"({"keys":"Tab"})", R"([["press_key",{"key":"Tab"}]])"},
      {"browser.press_key", R"({"key":" ","keys":"Escape"})", R"([["press_key",{"key":"Escape"}]])"},
      {"browser.press_key", "{}", R"([["press_key",{"key":""}]])"},
      // pages: close is always page 0; "index" wins over "pageId"
      {"browser.close", R"({"pageId":4,"index":2})", R"([["close_page",{"pageId":0}]])"},
      {"browser.tab_list", R"({"x":1})", R"([["list_pages",{}]])"},
      {"browser.tab_new", R"({"url":"  "})", R"([["new_page",{"url":"about:blank"}]])"},
      {"browser.tab_new", R"({"url":"https://b.test/"})", R"([["new_page",{"url":"https://b.test/"}]])"},
      {"browser.tab_select", R"({"pageId":2})", R"([["select_page",{"bringToFront":true,"pageId":2}]])"},
      {"browser.tab_select", "{}", R"([["select_page",{"bringToFront":true,"pageId":0}]])"},
      {"browser.tab_close", R"({"pageId":3})", R"([["close_page",{"pageId":3}]])"},
      {"browser.tab_close", R"({"index":1,"pageId":3})", R"([["close_page",{"pageId":1}]])"},
      {"browser.tab_close", R"({"index":1.0,"pageId":3})", R"([["close_page",{"pageId":3}]])"},
      // upload and select: the first listed string as sent, else the trimmed single key
      {"browser.file_upload", R"({"paths":["/tmp/a b ","/tmp/c"],"ref":"e8"})",
       R"([["upload_file",{"filePath":"/tmp/a b ","uid":"e8"}]])"},
      {"browser.file_upload", R"({"paths":[],"path":" /tmp/p "})",
       R"([["upload_file",{"filePath":"/tmp/p","uid":""}]])"},
      {"browser.file_upload", R"({"paths":[1,"/x"],"filePath":"/f"})",
       R"([["upload_file",{"filePath":"/f","uid":""}]])"},
      {"browser.file_upload", R"({"paths":"/not/a/list"})", R"([["upload_file",{"filePath":"","uid":""}]])"},
      {"browser.select_option", R"({"values":["b","c"],"ref":"e9"})", R"([["fill",{"uid":"e9","value":"b"}]])"},
      {"browser.select_option", R"({"values":[null],"value":" x "})", R"([["fill",{"uid":"","value":"x"}]])"},
      {"browser.select_option", "{}", R"([["fill",{"uid":"","value":""}]])"},
      // resize: presets with aliases and orientation; otherwise integers or 1280 x 720
      {"browser.resize", "{}", R"([["resize_page",{"height":720,"width":1280}]])"},
      {"browser.resize", R"({"width":800.5,"height":600})", R"([["resize_page",{"height":600,"width":1280}]])"},
      {"browser.resize", R"({"width":-5,"height":0})", R"([["resize_page",{"height":0,"width":-5}]])"},
      {"browser.resize", R"({"preset":"Mobile_Large","orientation":"  Landscape "})",
       R"([["resize_page",{"height":430,"width":932}]])"},
      {"browser.resize", R"({"device":"iphone","width":10,"height":20})",
       R"([["resize_page",{"height":844,"width":390}]])"},
      {"browser.resize", R"({"preset":"  ","device":"ipad","orientation":"LANDSCAPE"})",
       R"([["resize_page",{"height":820,"width":1180}]])"},
      {"browser.resize", R"({"preset":"desktop","orientation":"portrait"})",
       R"([["resize_page",{"height":1440,"width":900}]])"},
      {"browser.resize", R"({"preset":"mobile","orientation":"portrait"})",
       R"([["resize_page",{"height":844,"width":390}]])"},
      {"browser.resize", R"({"preset":"tablet","orientation":"landscape-left"})",
       R"([["resize_page",{"height":1180,"width":820}]])"},
      {"browser.resize", R"({"preset":"  ","width":5,"height":6})", R"([["resize_page",{"height":6,"width":5}]])"},
      // drag
      {"browser.drag", R"({"startRef":"[ref=e1]","endSelector":"#b"})",
       R"([["drag",{"from_uid":"e1","to_uid":"#b"}]])"},
      {"browser.drag", R"({"from_uid":"e2","to_uid":"e3","ref":"e9"})",
       R"([["drag",{"from_uid":"e2","to_uid":"e3"}]])"},
      {"browser.drag", "{}", R"([["drag",{"from_uid":"","to_uid":""}]])"},
      // lists
      {"browser.console_messages", R"({"limit":50})", R"([["list_console_messages",{"pageSize":50}]])"},
      {"browser.console_messages", "{}", R"([["list_console_messages",{"pageSize":200}]])"},
      {"browser.network_requests", R"({"pageSize":5,"limit":9})", R"([["list_network_requests",{"pageSize":5}]])"},
      {"browser.network_requests", R"({"limit":"9"})", R"([["list_network_requests",{"pageSize":200}]])"},
      // dialogs: no null promptText
      {"browser.handle_dialog", "{}", R"([["handle_dialog",{"action":"accept"}]])"},
      {"browser.handle_dialog", R"({"action":"dismiss","prompt_text":" hi "})",
       R"([["handle_dialog",{"action":"dismiss","promptText":"hi"}]])"},
      {"browser.handle_dialog", R"({"promptText":"","prompt_text":"b"})",
       R"([["handle_dialog",{"action":"accept","promptText":"b"}]])"},
      // names outside the table, matched exactly: one call of that name with the arguments as given
      {"browser.Navigate", R"({"url":"x"})", R"([["browser.Navigate",{"url":"x"}]])"},
      {" browser.click", R"({"ref":"e1"})", R"([[" browser.click",{"ref":"e1"}]])"},
      {"performance_start_trace", "[1,2]", R"([["performance_start_trace",[1,2]]])"},
      {"list_pages", "null", R"([["list_pages",null]])"},
      // arguments that are not an object have no keys
      {"browser.click", R"(["ref","e1"])", R"([["click",{"dblClick":false,"uid":""}]])"},
      {"browser.tab_new", R"("https://c.test/")", R"([["new_page",{"url":"about:blank"}]])"},
  };
  for (const auto& c : cases) {
    // The rows share one assertion line, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // The comparison is exact: an unexpected extra key, such as a null submitKey, fails the row
    // just as a missing one does.
    EXPECT_EQ(translated(c.tool, c.args), expected_calls(c.calls));
  }
}

// The direction supplies the sign and the amount only its size, so left with -250 still scrolls by
// -250 and up with 40 would scroll by -40. Directions are trimmed but matched with their case, so
// "Up" counts as unknown and scrolls down by 40, while the message repeats the word as given. An
// amount that is not an integer becomes 600; an integer 0 stays 0.
TEST(ChromeToolTranslation, ScrollFunctions) {
  // The row with -9223372036854775808 guards the edge of the range: its positive counterpart does
  // not fit in a signed 64-bit integer, so taking the absolute value first and negating it
  // afterwards would overflow.
  const std::pair<const char*, std::string> cases[] = {
      {"{}", scroll("0", "600", "Scrolled down")},
      {R"({"direction":"left","amount":-250})", scroll("-250", "0", "Scrolled left")},
      {R"({"direction":" right ","amount":10})", scroll("10", "0", "Scrolled right")},
      {R"({"direction":"up","amount":2.5})", scroll("0", "-600", "Scrolled up")},
      {R"({"direction":"Up","amount":40})", scroll("0", "40", "Scrolled Up")},
      {R"({"direction":"  ","amount":0})", scroll("0", "0", "Scrolled down")},
      {R"({"direction":"up","amount":-9223372036854775808})", scroll("0", "-9223372036854775808", "Scrolled up")},
      {R"({"direction":"sideways","amount":"9"})", scroll("0", "600", "Scrolled sideways")},
  };
  for (const auto& [args, function] : cases) {
    SCOPED_TRACE(args);
    // The function text is compared character by character here; ScrollFunctionsRunInThePage
    // checks what such a text does when it runs.
    EXPECT_EQ(translated("browser.scroll", args),
              Json::array({Json{{"arguments", Json{{"function", function}}}, {"name", "evaluate_script"}}}));
  }
}

// translated() gives a string only when the result holds an error, so matching a string also
// proves that no calls were returned.
TEST(ChromeToolTranslation, RefusalsSendNothing) {
  EXPECT_EQ(translated("browser.fill_form", R"({"fields":[{"ref":"e1","value":"x"}]})"),
            Json("Personal Chrome does not support browser.fill_form; use browser.type or browser.select_option with "
                 "refs from browser.snapshot."));
  // The message quotes the name trimmed but otherwise as sent, so "Watch_Big" keeps its capitals
  // and underscore although lookup ignores both. The first row also shows that a valid width and
  // height do not rescue an unknown preset.
  const std::pair<const char*, const char*> presets[] = {
      {R"({"preset":"Watch_Big","width":300,"height":300})", "Watch_Big"},
      {R"({"preset":"  Huge Screen "})", "Huge Screen"},
      {R"({"device":"PHABLET","orientation":"landscape"})", "PHABLET"},
  };
  for (const auto& [args, quoted] : presets) {
    EXPECT_EQ(translated("browser.resize", args),
              Json(std::string("Unknown device preset '") + quoted +
                   "'. Use one of: mobile, mobile-small, mobile-large, tablet, tablet-small, laptop, desktop."))
        << args;
  }
}

TEST(ChromeToolTranslation, ElementReferencesAreCleaned) {
  // Blanks, quotes and square brackets are stripped from both ends, and one lower-case "ref="
  // prefix is removed. So [ref="e3"] gives e3, ref=ref=e9 keeps its second prefix, and
  // a[title='x'] loses its closing quote and bracket because they stand at the end. An empty
  // string and nullopt differ: "ref=" was given but cleans to nothing, whereas a blank or
  // non-string value does not count and the next key is tried.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"ref":"[ref=e12]"})", "e12"},
      {R"({"ref":"  'e12'  "})", "e12"},
      {R"({"ref":"e12"})", "e12"},
      {R"({"ref":"ref="})", ""},
      {R"({"ref":"[ref=\"e3\"]"})", "e3"},
      {R"({"ref":"[[e4]]"})", "e4"},
      {R"({"ref":" [ ref=e5 ] "})", "e5"},
      {R"({"ref":"REF=e6"})", "REF=e6"},
      {R"({"ref":"'\"e7\"'"})", "e7"},
      {R"({"ref":"ref=ref=e9"})", "ref=e9"},
      {R"({"ref":"a[title='x']"})", "a[title='x"},
      {R"({"ref":"  ","uid":"e8"})", "e8"},
      {R"({"ref":5,"element":"e10"})", "e10"},
      {R"({"x":"e1"})", std::nullopt},
      {R"({"ref":"\t"})", std::nullopt},
      {R"(["e1"])", std::nullopt},
  };
  for (const auto& [args, uid] : cases) {
    EXPECT_EQ(chrome_uid_arg(parsed(args), {"ref", "uid", "element", "selector"}), uid) << args;
  }
  // The keys are tried in the order given.
  EXPECT_EQ(chrome_uid_arg(parsed(R"({"ref":"e1","uid":"e2"})"), {"uid", "ref"}), "e2");
}

TEST(ChromeToolTranslation, DevicePresets) {
  using Size = std::pair<std::int64_t, std::int64_t>;
  // Sizes are width then height in the preset's natural orientation: upright for phones and
  // tablets, wide for laptop and desktop. Names are trimmed, ignore case and treat "_" as "-", so
  // "Mobile_Large" finds mobile-large. An inner space is not converted, and an alias stands only
  // for the whole name: "ipad" is tablet, but "ipad-small" is unknown.
  const std::pair<const char*, std::optional<Size>> cases[] = {
      {"mobile", Size{390, 844}},
      {"mobile-small", Size{360, 800}},
      {"mobile-large", Size{430, 932}},
      {"tablet", Size{820, 1180}},
      {"tablet-small", Size{768, 1024}},
      {"laptop", Size{1280, 800}},
      {"desktop", Size{1440, 900}},
      {"phone", Size{390, 844}},
      {"iPhone", Size{390, 844}},
      {" ANDROID ", Size{390, 844}},
      {"ipad", Size{820, 1180}},
      {"Mobile_Large", Size{430, 932}},
      {"\ttablet_SMALL\n", Size{768, 1024}},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"watch", std::nullopt},
      {"mobile large", std::nullopt},
      {"ipad-small", std::nullopt},
      {"mobile--small", std::nullopt},
  };
  // The quotes in the failure text make blank and padded names visible.
  for (const auto& [name, size] : cases) EXPECT_EQ(browser_device_preset(name), size) << '"' << name << '"';
}

// ---------------------------------------------------------------------------------------------
// The page functions, run in Node.js against a stand-in page (tests/browser/page_function_harness.mjs).

struct PageRun {
  std::string function;
  // The page's states, each with the time in milliseconds from which it holds. The default is one
  // empty page from time 0, which is enough for functions that do not read the page, such as the
  // scroll ones.
  Json timeline = Json::array({Json{{"at", 0}, {"body", ""}, {"selectors", Json::array()}}});
  // Tests that expect exact elapsed times depend on "virtual". With "real" the times vary from run
  // to run, so only lower bounds can be checked.
  std::string clock = "virtual";
};

// The body is taken as Json and not as a string so that nullptr can stand for a page without a
// body. The selectors are those that match an element in this state.
Json page_state(int at, const Json& body, std::vector<std::string> selectors = {}) {
  return Json{{"at", at}, {"body", body}, {"selectors", selectors}};
}

// Runs every function in one Node.js process and answers the harness's reports in order.
std::vector<Json> run_in_node(const std::vector<PageRun>& runs) {
  Json page_runs = Json::array();
  for (const auto& run : runs) {
    page_runs.push_back(Json{{"clock", run.clock}, {"function", run.function}, {"timeline", run.timeline}});
  }
  const std::string harness = (std::filesystem::path(VELKOR_TESTS_DIR) / "browser" / "page_function_harness.mjs");
  os::RunOptions options;
  options.timeout = 30s;  // only catches a hang
  // All runs travel as one JSON text in a single argument, so the table's size is bounded by the
  // system's limit on argument length.
  const auto ran = os::run_captured({"node", harness, page_runs.dump()}, options);
  if (!ran.ok()) {
    // ASSERT macros return without a value and cannot be used in a function that returns one. The
    // failure is recorded here, and the empty result then stops the caller at its own size check
    // before it indexes a report.
    ADD_FAILURE() << "node could not start: " << ran.error();
    return {};
  }
  if (ran->exit_code != 0 || ran->timed_out) {
    ADD_FAILURE() << "node failed: " << ran->err;
    return {};
  }
  // Standard output must hold just the JSON array of reports; any other text printed there would
  // make the parse throw.
  const Json reports = Json::parse(ran->out);
  return std::vector<Json>(reports.begin(), reports.end());
}

std::string wait_function(std::string_view args_json) { return chrome_wait_script(parsed(args_json)); }

// Folds success and failure into one value, so a timeout message compares the same whether the
// function returned it or failed with it. A report that is ok but has no "value" reads as null.
Json result_of(const Json& report) { return report.at("ok") ? report.value("value", Json()) : report.at("error"); }

TEST(ChromePageFunctions, ChecksInOrderEveryHundredMilliseconds) {
  VELKOR_NEED_NODE(18, 0);
  struct Case {
    // An owning string, because some rows join their arguments at run time from escaped pieces.
    std::string args;
    Json timeline;
    Json result;
    // Milliseconds on the virtual clock. A polling wait notices a change only at its next look, so
    // a selector that appears at 250 is found at 300.
    int elapsed;
  };
  const Json loading = Json::array({page_state(0, "Loading ...")});
  const std::string quoted_selector = "a[title=\"it's\"]";
  // Characters that would break or alter the function if pasted in raw: a quote ends a string, a
  // backslash starts an escape, ${x} is filled in inside a template literal, and U+2028 was a line
  // break in string literals before ES2019.
  const std::string odd_text = "line\u2028two \\ \"q\" ${x} </script>";
  // The deadline is tested at the looks, not between them: with 350 ms the wait looks at 0, 100,
  // 200 and 300 and gives up at 400. Empty, blank or null conditions count as absent, which leaves
  // a plain sleep, and -30 is raised to 1 ms. In the row with both spellings the body is "b", so a
  // wait that used "text_gone" would not finish at 0.
  const Case cases[] = {
      // only a time-out: a plain sleep, 5000 ms by default and at least 1 ms
      {"{}", loading, "Waited 5000ms", 5000},
      {R"({"timeout_ms":0})", loading, "Waited 1ms", 1},
      {R"({"timeout":-30,"text":"","selector":"  ","textGone":null})", loading, "Waited 1ms", 1},
      {R"({"timeout_ms":2.5,"timeout":40})", loading, "Waited 40ms", 40},
      // each condition, met later in time
      {R"({"selector":" #ready ","timeout":2000})",
       Json::array({page_state(0, "Loading"), page_state(250, "Loading", {"#ready"})}), "Found selector #ready", 300},
      {R"({"text":"Welcome"})", Json::array({page_state(0, "Loading"), page_state(150, "Welcome back")}),
       "Found text Welcome", 200},
      {R"({"textGone":"loading"})", Json::array({page_state(0, "Spinner: loading"), page_state(420, "Done")}),
       "Text disappeared: loading", 500},
      {R"({"text_gone":"loading"})", Json::array({page_state(0, "Spinner: loading"), page_state(50, "Done")}),
       "Text disappeared: loading", 100},
      // "textGone", once present, wins over "text_gone"
      {R"({"textGone":"a","text_gone":"b"})", Json::array({page_state(0, "b")}), "Text disappeared: a", 0},
      // several conditions at once: selector, then text, then the vanished text
      {R"({"selector":"#x","text":"Ready","textGone":"Loading"})", Json::array({page_state(0, "Ready", {"#x"})}),
       "Found selector #x", 0},
      {R"({"selector":"#y","text":"Ready","textGone":"Loading"})", Json::array({page_state(0, "Ready", {"#x"})}),
       "Found text Ready", 0},
      {R"({"selector":"#y","text":"Later","textGone":"Loading"})", Json::array({page_state(0, "Ready", {"#x"})}),
       "Text disappeared: Loading", 0},
      // a page without a body reads as empty text
      {R"({"textGone":"x"})", Json::array({page_state(0, nullptr)}), "Text disappeared: x", 0},
      // values that must stay data inside the function
      {R"({"text":42})", Json::array({page_state(0, "Answer: 42")}), "Found text 42", 0},
      {R"({"selector":)" + Json(quoted_selector).dump() + "}", Json::array({page_state(0, "", {quoted_selector})}),
       Json("Found selector " + quoted_selector), 0},
      {R"({"text":)" + Json(odd_text).dump() + "}", Json::array({page_state(0, "<" + odd_text + ">")}),
       Json("Found text " + odd_text), 0},
      {R"({"text":"@SELECTOR@"})", Json::array({page_state(0, "@SELECTOR@")}), "Found text @SELECTOR@", 0},
      // the deadline passes
      {R"({"selector":"#never","timeout_ms":350})", loading, "Timed out waiting for selector/text.", 400},
      {R"({"text":"x","timeout_ms":0})", Json::array({page_state(0, nullptr)}), "Timed out waiting for selector/text.",
       100},
      {R"({"textGone":"Loading","timeout":150})", loading, "Timed out waiting for selector/text.", 200},
  };
  std::vector<PageRun> runs;
  for (const auto& c : cases) runs.push_back(PageRun{wait_function(c.args), c.timeline});
  const auto reports = run_in_node(runs);
  // Must be fatal, because the loop below uses the report index to read the case.
  ASSERT_EQ(reports.size(), std::size(cases));
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& c = cases[i];
    const auto& report = reports[i];
    SCOPED_TRACE(c.args);
    EXPECT_EQ(result_of(report), c.result) << report.dump();
    EXPECT_EQ(report.at("elapsed"), c.elapsed);
    // A sleep-only wait never looks at the page; a polling one looks at 0, 100, 200 ... ms.
    const Json& looks = report.at("looks");
    // rfind with position 0 is a prefix test. The expected result, not the reported one, picks the
    // branch, so a sleep that wrongly polls still meets the checks for a sleep.
    if (c.result.get<std::string>().rfind("Waited", 0) == 0) {
      EXPECT_TRUE(looks.empty()) << looks.dump();
      // The whole sleep is one timer: a 40 ms wait must report [40], not a chain of shorter
      // delays.
      EXPECT_EQ(report.at("timers"), Json::array({c.elapsed}));
    } else {
      // Without this an empty list would pass the loop below unchecked.
      ASSERT_FALSE(looks.empty());
      for (size_t k = 0; k < looks.size(); ++k) EXPECT_EQ(looks[k], 100 * static_cast<int>(k)) << looks.dump();
      // The last delay is not shortened to fit the deadline, which is why elapsed times of polling
      // waits are multiples of 100.
      for (const auto& delay : report.at("timers")) EXPECT_EQ(delay, 100);
    }
  }
}

// The same function on Node's own timers: it really sleeps and really polls.
TEST(ChromePageFunctions, RunsOnRealTimers) {
  VELKOR_NEED_NODE(18, 0);
  const auto reports = run_in_node({
      PageRun{wait_function(R"({"timeout_ms":120})"), Json::array({page_state(0, "")}), "real"},
      PageRun{wait_function(R"({"text":"Welcome","timeout":5000})"),
              Json::array({page_state(0, "Loading"), page_state(150, "Welcome")}), "real"},
      PageRun{wait_function(R"({"selector":"#never","timeout":250})"), Json::array({page_state(0, "")}), "real"},
  });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(result_of(reports[0]), "Waited 120ms");
  // The bounds sit 5 ms under the nominal time to allow for timer rounding. There is no upper
  // bound, since a busy machine may run late.
  EXPECT_GE(reports[0].at("elapsed").get<int>(), 115);
  EXPECT_EQ(result_of(reports[1]), "Found text Welcome");
  EXPECT_GE(reports[1].at("elapsed").get<int>(), 145);
  // The text appears only at 150 ms, so at least one look must miss it and a later one find it.
  EXPECT_GE(reports[1].at("looks").size(), 2u);
  EXPECT_EQ(result_of(reports[2]), "Timed out waiting for selector/text.");
  EXPECT_GE(reports[2].at("elapsed").get<int>(), 245);
}

TEST(ChromePageFunctions, ScrollFunctionsRunInThePage) {
  VELKOR_NEED_NODE(18, 0);
  // Has both kinds of quotes, a backslash and text shaped to close a call and start another. It
  // must come back in the message unchanged instead of running as code.
  const std::string odd = "it's \"odd\" \\ one');alert(1);//";
  // The expected value lists the scrollBy calls as [x, y] pairs. The odd direction is unknown, so
  // it scrolls down by the size of -40, giving [0, 40]; right without an amount gives [600, 0].
  const std::pair<Json, Json> cases[] = {
      {Json{{"direction", odd}, {"amount", -40}}, Json::array({Json::array({0, 40})})},
      {Json{{"direction", "up"}, {"amount", 30}}, Json::array({Json::array({0, -30})})},
      {Json{{"direction", "left"}, {"amount", -250}}, Json::array({Json::array({-250, 0})})},
      {Json{{"direction", "right"}}, Json::array({Json::array({600, 0})})},
  };
  std::vector<PageRun> runs;
  for (const auto& [args, scrolls] : cases) {
    const auto calls = chrome_devtools_tool_calls("browser.scroll", args);
    // Fatal because front() below needs a successful result with at least one call.
    ASSERT_TRUE(calls.ok()) << calls.error();
    runs.push_back(PageRun{calls->front().arguments.at("function").get<std::string>()});
  }
  const auto reports = run_in_node(runs);
  ASSERT_EQ(reports.size(), std::size(cases));
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& [args, scrolls] = cases[i];
    // The message repeats the direction from the arguments; none of these has outer blanks, so
    // trimming does not change the expected text.
    EXPECT_EQ(result_of(reports[i]), Json("Scrolled " + args.at("direction").get<std::string>())) << reports[i].dump();
    EXPECT_EQ(reports[i].at("scrolls"), scrolls);
  }
}

}  // namespace
}  // namespace velkor::browser
