// The cells of a table's secret columns, found by their header.
#include "redaction/columns.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/text.h"
#include "redaction/clauses.h"
#include "redaction/ranges.h"
#include "redaction/values.h"

namespace velkor::redaction {
namespace {

// Past this many cells a line is no table row the pass reads.
constexpr size_t kMostCells = 32;

struct Cell {
  size_t from = 0;
  size_t to = 0;
};

// The separators a table's cells are written with, in the order a line is tried with them.
constexpr char kCellSeparators[] = {'|', '\t', ','};

// The cells of the line [from, to) split at `separator`, blanks around each set aside; a Markdown
// row's outer bars open and close no cell. Empty when the line holds no separator.
std::vector<Cell> split_cells(std::string_view text, size_t from, size_t to, char separator) {
  std::vector<Cell> cells;
  const std::string_view line = text.substr(from, to - from);
  if (line.find(separator) == std::string_view::npos) return cells;
  size_t start = from;
  for (size_t i = from; i <= to && cells.size() <= kMostCells; ++i) {
    if (i < to && text[i] != separator) continue;
    size_t a = start;
    size_t b = i;
    // Blanks and the quotes of a string the table was written in ("\"name\tpassword\n...\"").
    while (a < b && (is_blank_or_tab(text[a]) || is_quote(text[a])) && text[a] != separator) ++a;
    while (b > a && (is_blank_or_tab(text[b - 1]) || text[b - 1] == '\r' || is_quote(text[b - 1])) &&
           text[b - 1] != separator) {
      --b;
    }
    cells.push_back(Cell{a, b});
    start = i + 1;
  }
  if (separator == '|') {
    if (!cells.empty() && cells.front().from == cells.front().to) cells.erase(cells.begin());
    if (!cells.empty() && cells.back().from == cells.back().to) cells.pop_back();
  }
  // A table written inside a string ("printf 'user\tpassword\n...'", "{\"csv\": \"user\t...\"}")
  // starts after the string's opening quote and ends at its closing one.
  if (!cells.empty()) {
    Cell& first = cells.front();
    const size_t open = text.substr(first.from, first.to - first.from).find_last_of("\"'");
    if (open != std::string_view::npos) first.from += open + 1;
    Cell& last = cells.back();
    const size_t close = text.substr(last.from, last.to - last.from).find_first_of("\"'");
    if (close != std::string_view::npos) last.to = last.from + close;
    // Literals a call is given, comma by comma ("conf.set(\"fs.s3a.access.key\", \"...\")"), are its
    // arguments, not a row.
    if (separator == ',' && open != std::string_view::npos &&
        text.substr(from, first.from - from).find('(') != std::string_view::npos &&
        text.substr(last.to, to - last.to).find(')') != std::string_view::npos) {
      return {};
    }
  }
  return cells;
}

// What a header cell says of its column.
enum class Column {
  kOther,
  kSecret,    // a name certain to name a secret ("API key", "Token"): cells that read as no word go
  kPassword,  // a password's name, in some language ("Password", "Passwort"): any cell of one word goes
};

// The words of a header that name a password, whose cells may be words too ("hunter2").
constexpr std::string_view kPasswordWords[] = {"password", "passwd", "passphrase", "pass", "pwd", "passcode"};

Column column_of(std::string_view cell) {
  if (cell.empty() || cell.size() > 40) return Column::kOther;
  const std::string lower = ascii_lower(cell);
  const auto labels = detail::clause_labels();
  if (std::any_of(labels.begin(), labels.end(), [&lower](std::string_view label) { return lower == label; })) {
    return Column::kPassword;
  }
  if (name_secrecy(cell) != NameSecrecy::kCertain) return Column::kOther;
  const std::vector<std::string> words = name_words(cell);
  return !words.empty() && one_of(words.back(), kPasswordWords) ? Column::kPassword : Column::kSecret;
}

bool names_secret_column(std::string_view cell) { return column_of(cell) != Column::kOther; }

// Whether every header cell reads as a column's name: a few words of letters, digits, "_" and "-".
bool reads_as_header(std::string_view text, const std::vector<Cell>& cells) {
  return cells.size() >= 2 && std::all_of(cells.begin(), cells.end(), [&text](const Cell& cell) {
           const std::string_view name = text.substr(cell.from, cell.to - cell.from);
           if (name.empty() || name.size() > 40 || std::count(name.begin(), name.end(), ' ') > 3) return false;
           return std::all_of(name.begin(), name.end(), [](char c) {
             return is_ascii_alnum(c) || c == '_' || c == '-' || c == ' ' || c == '.' ||
                    static_cast<unsigned char>(c) >= 0x80;
           });
         });
}

// A Markdown table's rule under its header ("|---|:---:|").
bool is_rule_row(std::string_view line) {
  return line.find("---") != std::string_view::npos && std::all_of(line.begin(), line.end(), [](char c) {
           return std::string_view("|-: \t\r").find(c) != std::string_view::npos;
         });
}

// A table being read: its separator, its width and the columns of secrets.
struct Table {
  char separator = 0;
  size_t width = 0;
  std::vector<size_t> secret_columns;
  std::vector<Column> kinds;  // of each secret column
};

// The table a header line opens, or one without a separator.
Table table_opened_by(std::string_view text, size_t from, size_t to) {
  for (const char separator : kCellSeparators) {
    const std::vector<Cell> cells = split_cells(text, from, to, separator);
    if (!reads_as_header(text, cells)) continue;
    Table table{separator, cells.size(), {}, {}};
    for (size_t i = 0; i < cells.size(); ++i) {
      const Column kind = column_of(text.substr(cells[i].from, cells[i].to - cells[i].from));
      if (kind == Column::kOther) continue;
      table.secret_columns.push_back(i);
      table.kinds.push_back(kind);
    }
    if (!table.secret_columns.empty()) return table;
  }
  return {};
}

// Hides the row's cells under the table's secret columns; false when the line is no row of it.
bool hide_row(std::string_view text, size_t from, size_t to, const Table& table, HiddenRanges& hidden) {
  const std::vector<Cell> cells = split_cells(text, from, to, table.separator);
  if (cells.size() != table.width) return false;
  for (size_t i = 0; i < table.secret_columns.size(); ++i) {
    const Cell& cell = cells[table.secret_columns[i]];
    const std::string_view value = text.substr(cell.from, cell.to - cell.from);
    if (value.size() < 4 || value.find(' ') != std::string_view::npos || value.front() == '(') continue;
    if (is_reference_value(text, cell.from)) continue;
    // A token column of a text's words ("index,token,tag") holds words and numbers; a password
    // may be one.
    const bool word = std::all_of(value.begin(), value.end(), [](char c) {
      return is_ascii_alpha(c) || c == '-' || c == '_' || c == '.' || c == '\'';
    });
    const bool number = std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
    if (table.kinds[i] == Column::kSecret && (word || number)) continue;
    hidden.add(text, cell.from, cell.to);
  }
  return true;
}

// How far after "INSERT INTO" its column list and rows are read.
constexpr size_t kInsertReach = 16 * 1024;

// The items of the bracketed list that opens at `open`, split at commas outside quotes, blanks
// around each set aside; `close` is set to the list's closing bracket, or to `reach` (and no items
// come back) when it has none there.
std::vector<Cell> list_items(std::string_view text, size_t open, size_t reach, size_t& close) {
  std::vector<Cell> items;
  close = std::string_view::npos;
  size_t start = open + 1;
  for (size_t i = open + 1; i < reach && items.size() <= kMostCells; ++i) {
    if (is_quote(text[i])) {
      const size_t end = text.substr(0, reach).find(text[i], i + 1);
      if (end == std::string_view::npos) {
        close = reach;
        return {};
      }
      i = end;
      continue;
    }
    if (text[i] != ',' && text[i] != ')') continue;
    size_t a = start;
    size_t b = i;
    while (a < b && std::string_view(" \t\r\n").find(text[a]) != std::string_view::npos) ++a;
    while (b > a && std::string_view(" \t\r\n").find(text[b - 1]) != std::string_view::npos) --b;
    items.push_back(Cell{a, b});
    start = i + 1;
    if (text[i] == ')') {
      close = i;
      return items;
    }
  }
  close = reach;
  return {};
}

// The columns of an INSERT's column list that name secrets ("(id, username, password)").
std::vector<size_t> secret_list_columns(std::string_view text, const std::vector<Cell>& columns) {
  std::vector<size_t> secret;
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string_view name = text.substr(columns[i].from, columns[i].to - columns[i].from);
    while (!name.empty() && std::string_view("`\"'[").find(name.front()) != std::string_view::npos)
      name.remove_prefix(1);
    while (!name.empty() && std::string_view("`\"']").find(name.back()) != std::string_view::npos)
      name.remove_suffix(1);
    if (names_secret_column(name)) secret.push_back(i);
  }
  return secret;
}

// "INSERT INTO users (id, name, password) VALUES (1, 'ann', 'X'), (2, 'bo', 'Y')": the quoted
// values under the columns that name secrets, in every row. Returns how far it read.
size_t hide_inserted_values(std::string_view text, std::string_view lower, size_t at, HiddenRanges& hidden) {
  constexpr size_t kTableNameReach = 160;
  const size_t reach = std::min(text.size(), at + kInsertReach);
  const size_t open = text.substr(at, kTableNameReach).find('(');
  if (open == std::string_view::npos || text.substr(at, open).find(';') != std::string_view::npos) return at;
  size_t close = 0;
  const std::vector<Cell> columns = list_items(text, at + open, reach, close);
  const std::vector<size_t> secret = secret_list_columns(text, columns);
  if (secret.empty() || close >= reach) return close;
  size_t pos = lower.substr(close, 16).find("values");
  if (pos == std::string_view::npos) return close;
  pos += close + 6;
  for (int row = 0; row < 256; ++row) {
    while (pos < reach && std::string_view(" \t\r\n,").find(text[pos]) != std::string_view::npos) ++pos;
    if (pos >= reach || text[pos] != '(') return pos;
    const std::vector<Cell> values = list_items(text, pos, reach, close);
    if (close >= reach) return close;
    for (const size_t column : secret) {
      if (values.size() != columns.size()) break;
      const Cell& cell = values[column];
      if (cell.to - cell.from >= 3 && is_quote(text[cell.from])) hidden.add(text, cell.from + 1, cell.to - 1);
    }
    pos = close + 1;
  }
  return pos;
}

}  // namespace

bool may_hold_secret_column(std::string_view text) {
  return text.find('\n') != std::string_view::npos && text.find_first_of("|\t,") != std::string_view::npos;
}

std::string redact_inserted_secrets(std::string_view text) {
  const std::string lower = ascii_lower(text);
  HiddenRanges hidden;
  constexpr std::string_view kInsert = "insert into";
  size_t next = 0;
  for (size_t at = lower.find(kInsert); at != std::string::npos; at = lower.find(kInsert, next)) {
    next = std::max(at + kInsert.size(), hide_inserted_values(text, lower, at + kInsert.size(), hidden));
  }
  return hidden.applied(text);
}

std::string redact_secret_columns(std::string_view text) {
  HiddenRanges hidden;
  Table table;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    const std::string_view line = text.substr(from, to - from);
    if (table.separator != 0 && is_rule_row(line)) {
      // The rule under a Markdown header.
    } else if (table.separator == 0 || !hide_row(text, from, to, table, hidden)) {
      table = table_opened_by(text, from, to);
    }
    from = to + 1;
  }
  return hidden.applied(text);
}

}  // namespace velkor::redaction
