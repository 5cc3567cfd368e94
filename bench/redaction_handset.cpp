// A measurement of the worker log's redaction against a hand-written set of texts
// (redaction_handset.json): secrets in the places a worker passes them as tool arguments, one or two
// texts to a family, and ordinary texts of the same look that must come through as they were. Each
// text goes down the three roads an argument takes into the log (a top-level member, an element of
// a list, a member of a nested object); a secret text leaks when its secret shows on any road, an
// ordinary text changes when any road shows it otherwise (blanks aside: the word pass joins words
// by single blanks). Prints each leak and change, then the two shares.
//
//   redaction_handset [SET.json]      the set (default: the one beside this file)
//   redaction_handset --text TEXT     the logged form of one text, for trying a case by hand
//   redaction_handset --passes TEXT   each pass that changes the text when run alone on it
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "common/json.h"
#include "redaction/passes.h"
#include "support/redaction_roads.h"

namespace {

using velkor::Json;
using velkor::testing::logged;
using velkor::testing::without_white_space;

// Sends each text of one part of the set down the three roads and prints, under the label, each
// text for which `shows` finds its log wrong on some road; gives back how many it printed and how
// many texts the part holds.
template <class Shows>
std::pair<size_t, size_t> judge(const Json& items, const char* label, Shows&& shows) {
  size_t wrong = 0;
  for (const Json& item : items) {
    const std::string& text = item.at("text").get_ref<const std::string&>();
    for (int road = 0; road < 3; ++road) {
      const std::string log = logged(text, road);
      if (shows(item, text, log)) {
        ++wrong;
        std::printf("%s [%s] %s\n     -> %s\n", label, item.at("family").get_ref<const std::string&>().c_str(),
                    text.c_str(), log.c_str());
        break;
      }
    }
  }
  return {wrong, items.size()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--text") {
    std::printf("%s\n", logged(argv[2], 0).c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--passes") {
    const std::string text = argv[2];
    for (const velkor::redaction::RedactionPass& pass : velkor::redaction::redaction_passes()) {
      const std::string out = pass.run(text);
      if (out != text) std::printf("%.*s: %s\n", static_cast<int>(pass.name.size()), pass.name.data(), out.c_str());
    }
    return 0;
  }
  const std::string path = argc > 1 ? argv[1] : VELKOR_HANDSET_FILE;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "redaction_handset: cannot read %s\n", path.c_str());
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const Json set = Json::parse(buffer.str());
  const auto [leaked, secret_texts] =
      judge(set.at("secret"), "LEAK   ", [](const Json& item, const std::string&, const std::string& log) {
        return log.find(item.at("secret").get_ref<const std::string&>()) != std::string::npos;
      });
  const auto [changed, ordinary_texts] =
      judge(set.at("ordinary"), "CHANGED", [](const Json&, const std::string& text, const std::string& log) {
        return without_white_space(log) != without_white_space(text);
      });
  std::printf("secret texts: %zu, leaked: %zu (%.1f %%)\n", secret_texts, leaked,
              secret_texts == 0 ? 0.0 : 100.0 * static_cast<double>(leaked) / static_cast<double>(secret_texts));
  std::printf("ordinary texts: %zu, changed: %zu (%.1f %%)\n", ordinary_texts, changed,
              ordinary_texts == 0 ? 0.0 : 100.0 * static_cast<double>(changed) / static_cast<double>(ordinary_texts));
  return 0;
}
