/*
 * Turns tab-separated table text into records and their rows in one pass, stopping at the first
 * fault. A line starting with `@` opens a record, and the rows after it go to the record opened
 * last, so the order of lines carries meaning. A row's type text goes through a recursive
 * translation into a C++ spelling, and the later rules for leaving values out test that spelling
 * instead of the table's own text.
 */
#include "mux/records/internal/table_text.h"

#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "base/codegen/codegen.h"

namespace jiv::proto::records::table {
namespace {

using codegen::split_tabs;

bool word(std::string_view s) {
  if (s.empty()) return false;
  // The cast matters because std::isalnum is undefined for negative values, which a plain char
  // above 127 can have.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// One type at `at`, advancing it.
std::optional<std::string> one(std::string_view t, std::size_t& at) {
  std::string out;
  // `at` ends just past the type that was read, so the caller can check its own delimiter. For
  // `[(u8,text?)]` the list branch calls the pair branch, which reads `u8`, then `text?`, and the
  // result is `std::vector<std::pair<uint8_t, std::optional<std::string>>>`.
  if (at < t.size() && t[at] == '[') {
    ++at;
    auto item = one(t, at);
    if (!item || at >= t.size() || t[at] != ']') return std::nullopt;
    ++at;
    out = "std::vector<" + *item + ">";
  } else if (at < t.size() && t[at] == '(') {
    ++at;
    auto a = one(t, at);
    if (!a || at >= t.size() || t[at] != ',') return std::nullopt;
    ++at;
    auto b = one(t, at);
    if (!b || at >= t.size() || t[at] != ')') return std::nullopt;
    ++at;
    out = "std::pair<" + *a + ", " + *b + ">";
  } else {
    static const std::map<std::string_view, std::string_view> builtins = {
        {"u8", "uint8_t"}, {"u16", "uint16_t"}, {"u32", "uint32_t"}, {"u64", "uint64_t"},  {"i32", "int32_t"},
        {"bool", "bool"},  {"f32", "float"},    {"text", "std::string"}, {"bytes32", "std::array<uint8_t, 32>"}};
    const std::size_t start = at;
    while (at < t.size() && (std::isalnum(static_cast<unsigned char>(t[at])) || t[at] == '_')) ++at;
    const std::string_view name = t.substr(start, at - start);
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
    auto b = builtins.find(name);
    // A name outside the map passes through unchanged, so `Dir` gives `Dir`.
    out = b != builtins.end() ? std::string(b->second) : std::string(name);
  }
  if (at < t.size() && t[at] == '?') {
    ++at;
    out = "std::optional<" + out + ">";
  }
  return out;
}

}  // namespace

Result<std::string, std::string> cpp_type_of(std::string_view type) {
  std::size_t at = 0;
  auto t = one(type, at);
  if (!t || at != type.size()) return Err("unknown type `" + std::string(type) + "`");
  return *t;
}

Result<std::vector<RecordDef>, std::string> parse_records(std::string_view text) {
  std::vector<RecordDef> out;
  std::set<std::string, std::less<>> names;
  std::size_t line_no = 0;
  auto fault = [&](std::string what) { return Err("line " + std::to_string(line_no) + ": " + std::move(what)); };
  // The bound includes text.size() so that a last line without a newline is still read; setting
  // `at` to size + 1 then ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    const auto cols = split_tabs(line);
    if (line[0] == '@') {
      const std::string name(line.substr(1));
      if (!word(name)) return fault("a record is `@Name`");
      if (!names.insert(name).second) return fault("record `" + name + "` given twice");
      out.push_back(RecordDef{name, {}});
      continue;
    }
    if (out.empty()) return fault("a row before the first record");
    if (cols.size() < 3 || cols.size() > 5) return fault("a row is key, type, presence, writing and a member");
    RowDef r;
    r.key = cols[0];
    if (r.key.empty()) return fault("a row without a key");
    r.type = cols[1];
    auto cpp = cpp_type_of(cols[1]);
    if (!cpp) return fault(cpp.error());
    r.cpp_type = *cpp;
    if (cols[2] != "required" && cols[2] != "default") return fault("unknown presence `" + std::string(cols[2]) + "`");
    r.defaulted = cols[2] == "default";
    const std::string_view write = cols.size() > 3 ? cols[3] : std::string_view("always");
    // The table says when a value is written and `omit` says when it is left out, hence `always`
    // maps to `never`.
    static const std::map<std::string_view, std::string_view> omits = {
        {"always", "never"}, {"omit-none", "none"}, {"omit-false", "is_false"}, {"omit-empty", "empty"}};
    auto o = omits.find(write);
    if (o == omits.end()) return fault("unknown writing `" + std::string(write) + "`");
    r.omit = o->second;
    if (r.omit == "none" && !r.cpp_type.starts_with("std::optional<"))
      return fault("`" + r.key + "`: omit-none is for optional values");
    if (r.omit == "is_false" && r.cpp_type != "bool") return fault("`" + r.key + "`: omit-false is for flags");
    if (r.omit == "empty" && !r.cpp_type.starts_with("std::vector<"))
      return fault("`" + r.key + "`: omit-empty is for lists");
    r.member = cols.size() > 4 ? std::string(cols[4]) : r.key;
    // Without a fifth column the key is the member, so a key such as `a-b` needs a member of its
    // own.
    if (!word(r.member)) return fault("`" + r.key + "`: a member is a C++ name");
    for (const RowDef& other : out.back().rows)
      if (other.key == r.key) return fault("key `" + r.key + "` given twice");
    out.back().rows.push_back(std::move(r));
  }
  // An empty record shows up only once all lines are read, so this fault has no line number.
  for (const RecordDef& r : out)
    if (r.rows.empty()) return Err("record `" + r.name + "` has no rows");
  if (out.empty()) return Err(std::string("no records"));
  return out;
}

}  // namespace jiv::proto::records::table
