// The layout table's reader, apart from the rest of the area so that the build
// step that checks and compiles the shipped table runs the very same code.
#include "home/state_layout/state_layout.h"
#include "base/text/text.h"

#include <string>
#include <utility>
#include <vector>

namespace jiv::state_layout {

namespace {

// Serves both directions, parse_table from word to kind and kind_name back, so each kind needs one
// entry here with a word of its own.
constexpr std::pair<std::string_view, Kind> kKinds[] = {
    {"sqlite", Kind::Sqlite}, {"anchor", Kind::Anchor}, {"append", Kind::Append}, {"overwrite", Kind::Overwrite},
    {"marker", Kind::Marker}, {"page", Kind::Page},     {"lock", Kind::Lock},     {"park", Kind::Park},
};

// A line with nothing but whitespace counts as a comment too, and a "#" may be indented.
bool is_comment(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\v\f\r");
  return i == std::string_view::npos || line[i] == '#';
}

ParseError line_error(size_t n, const char* msg, std::string_view line) {
  return ParseError{"state-root layout table line " + std::to_string(n) + ": " + msg + " (" + text::debug_quoted(line) +
                    ")"};
}

}  // namespace

std::string_view kind_name(Kind k) {
  for (const auto& [w, kk] : kKinds)
    if (kk == k) return w;
  return "park";
}

std::string_view owner_name(Owner o) { return o == Owner::Mux ? "mux" : "daemon"; }

// Stops at the first bad line and returns its error, so no partial table comes out. The fields are
// views into the text until they are copied into the row, so the rows may outlive it.
Result<std::vector<Row>, ParseError> parse_table(std::string_view text) {
  std::vector<Row> out;
  size_t lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last line without a newline is still read, while a final newline does not produce an extra
    // empty line.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_comment(line)) continue;
    std::vector<std::string_view> f;
    size_t s = 0;
    // Empty fields are kept: "a\t-\tpark\tmux" gives four fields, and "\ty\tpage\tmux" also gives
    // four with the first one empty, which is then refused as an empty name rather than a wrong
    // count.
    for (;;) {
      size_t t = line.find('\t', s);
      f.push_back(line.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s));
      if (t == std::string_view::npos) break;
      s = t + 1;
    }
    if (f.size() != 4) return Err(line_error(lineno, "expected 4 TAB-separated fields", line));
    if (f[0].empty() || f[1].empty()) return Err(line_error(lineno, "empty name", line));
    Row r;
    // The flag is needed because a new Row already has the kind Park, so an unknown word could not
    // be told from "park" by the kind alone.
    bool known = false;
    for (const auto& [w, k] : kKinds)
      if (f[2] == w) r.kind = k, known = true;
    if (!known) return Err(line_error(lineno, "unknown kind", line));
    if (f[3] == "daemon")
      r.owner = Owner::Daemon;
    else if (f[3] == "mux")
      r.owner = Owner::Mux;
    else
      return Err(line_error(lineno, "unknown owner", line));
    r.legacy_name = std::string(f[0]);
    r.new_rel = std::string(f[1]);
    out.push_back(std::move(r));
  }
  // A text of comments alone is an error, not an empty table.
  if (out.empty()) return Err(ParseError{"state-root layout table: no rows"});
  return out;
}

}  // namespace jiv::state_layout
