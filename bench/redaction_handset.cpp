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
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.h"
#include "redaction/redaction.h"

namespace {

using velkor::Json;

std::string without_blanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The texts of a logged JSON value, one after another, each ended by a line break.
void gather_texts(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    out += '\n';
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) gather_texts(element, out);
  }
}

// The text as the log keeps it, sent down one road.
std::string logged(const std::string& text, int road) {
  Json args;
  switch (road) {
    case 0:
      args = Json{{"command", text}};
      break;
    case 1:
      args = Json{{"args", Json::array({text})}};
      break;
    default:
      args = Json{{"options", Json{{"note", text}}}};
      break;
  }
  std::string out;
  gather_texts(Json::parse(velkor::redaction::redact_tool_args_log_text(args)), out);
  out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--text") {
    std::printf("%s\n", logged(argv[2], 0).c_str());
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
  size_t leaked = 0;
  size_t secret_texts = 0;
  for (const Json& item : set.at("secret")) {
    const std::string& text = item.at("text").get_ref<const std::string&>();
    const std::string& secret = item.at("secret").get_ref<const std::string&>();
    ++secret_texts;
    for (int road = 0; road < 3; ++road) {
      const std::string log = logged(text, road);
      if (log.find(secret) != std::string::npos) {
        ++leaked;
        std::printf("LEAK    [%s] %s\n     -> %s\n", item.at("family").get_ref<const std::string&>().c_str(),
                    text.c_str(), log.c_str());
        break;
      }
    }
  }
  size_t changed = 0;
  size_t ordinary_texts = 0;
  for (const Json& item : set.at("ordinary")) {
    const std::string& text = item.at("text").get_ref<const std::string&>();
    ++ordinary_texts;
    for (int road = 0; road < 3; ++road) {
      const std::string log = logged(text, road);
      if (without_blanks(log) != without_blanks(text)) {
        ++changed;
        std::printf("CHANGED [%s] %s\n     -> %s\n", item.at("family").get_ref<const std::string&>().c_str(),
                    text.c_str(), log.c_str());
        break;
      }
    }
  }
  std::printf("secret texts: %zu, leaked: %zu (%.1f %%)\n", secret_texts, leaked,
              secret_texts == 0 ? 0.0 : 100.0 * static_cast<double>(leaked) / static_cast<double>(secret_texts));
  std::printf("ordinary texts: %zu, changed: %zu (%.1f %%)\n", ordinary_texts, changed,
              ordinary_texts == 0 ? 0.0 : 100.0 * static_cast<double>(changed) / static_cast<double>(ordinary_texts));
  return 0;
}
