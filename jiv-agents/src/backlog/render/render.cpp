/*
 * Turns JSON values into text. One writer keeps an object's own key order and can indent, a second
 * sorts keys at each depth, and a grouped form lays out one node under headings. The writers
 * append to the caller's string, so recursion fills one buffer instead of joining pieces. The
 * sorted writer hands scalars to write_json and shares its string escapes, so the two differ only
 * in key order and layout. The grouped form prints strings and booleans itself and leaves the rest
 * to the sorted writer.
 */
#include "backlog/render/render.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/float_text.h"

namespace jiv::backlog::render {

namespace {

using json_text::Json;

void hex4(std::uint32_t unit, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  // Takes the four hex digits from the top down, so 0xE9 gives 00e9. Only the low 16 bits are
  // written, which is why larger code points are split before they get here.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// One scalar value from `s` at `i`; a byte that does not start a well-formed
// sequence stands for itself as one code point (strings of the value model are
// UTF-8, so this only keeps a damaged text from being dropped).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length, or 0 for a byte that cannot lead, such as a
  // stray 0x80. The size test that follows keeps the reads below inside `s` when a sequence is cut
  // short.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return b;
  }
  // Drops the length bits of the lead byte; each following byte then adds six bits. C3 A9 starts
  // as 0x03 and ends as 0x03 << 6 | 0x29 = 0xE9.
  std::uint32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Moves on by one byte only, so the bytes after a broken lead are read again in their own
    // right.
    if ((c >> 6) != 0x2) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void write_number(const Json& value, std::string& out) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
  // above the signed range would change if read as int64.
  if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The magnitude in unsigned arithmetic, so the most negative value prints too.
    if (v < 0) out += '-';
    out += std::to_string(v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v));
  } else {
    json_text::append_shortest_float(out, value.get<double>());
  }
}

void newline(int level, std::string& out) {
  out += '\n';
  out.append(static_cast<std::size_t>(level), ' ');
}

void write_sorted(const Json& value, std::string& out) {
  if (value.is_object()) {
    // Sorts pointers to the members, so no subtree is copied. They point into `value`, which must
    // not change while they are in use.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(value.size());
    for (const auto& m : value.get_ref<const Json::object_t&>()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ", ";
      escape_py_string(members[i]->first, out);
      out += ": ";
      write_sorted(members[i]->second, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ", ";
      first = false;
      write_sorted(e, out);
    }
    out += ']';
  } else {
    write_json(value, false, 0, out);
  }
}

struct Group {
  std::string_view title;
  std::vector<std::string_view> keys;
};

// The order of the groups, and of the keys within one, is the order of the printed text. List a
// key once: render_grouped looks up each group's keys separately and would print a repeated key
// twice. A key that is missing here still appears, under Residual.
const std::array<Group, 11>& groups() {
  static const std::array<Group, 11> table = {{
      {"Identity", {"id", "slug", "title", "type", "project"}},
      {"Lifecycle", {"status", "persisted_status", "priority", "rank", "size", "batch", "deferred_kind"}},
      {"Timestamps",
       {"created_at", "touched_at", "locked_at", "completed_at", "deferred_at", "reopened_at", "queued_at",
        "archived_at"}},
      {"Reasons", {"details", "blocked_reason", "deferred_reason", "reopened_reason", "completion_note"}},
      {"Hierarchy", {"parent", "children", "blocked_by", "related", "contained_in", "group_slug", "tasks"}},
      {"Supersession", {"superseded_by", "supersedes", "supersession"}},
      {"Provenance",
       {"source", "source_kind", "source_project", "source_session_id", "source_harness", "source_cwd",
        "source_node_id", "source_plan_path", "request_origin", "origin_evidence"}},
      {"Execution",
       {"locked_by", "locked_by_harness", "locked_by_harness_session", "session_id", "ownership_defect", "sessions",
        "dispatch_verb", "dispatch_brief"}},
      {"Delivery",
       {"plan_path", "pr_number", "pr_url", "additional_prs", "merge_status", "artifact_url",
        "collisions_acknowledged"}},
      {"Cost", {"cost_usd", "cost_sessions"}},
      {"Content", {"has_brief", "roadmap_id", "vision_path", "think_output_path", "think_session_id"}},
  }};
  return table;
}

bool in_table(std::string_view key) {
  for (const auto& g : groups())
    if (std::find(g.keys.begin(), g.keys.end(), key) != g.keys.end()) return true;
  return false;
}

// Only emptiness hides a member: null, "", [] and {} are left out, while false and 0 are real
// values and stay.
bool shown(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Strings go out raw, without quotes or escapes, so a line break inside a value also breaks the
// printed line.
std::string member_line(std::string_view key, const Json& v) {
  std::string line(key);
  line += ": ";
  if (v.is_boolean())
    line += v.get<bool>() ? "true" : "false";
  else if (v.is_string())
    line += v.get_ref<const std::string&>();
  else
    line += py_json_compact_sorted(v);
  return line;
}

}  // namespace

void escape_py_string(std::string_view text, std::string& out) {
  out += '"';
  // The loop header has no step because next_code_point advances `i` itself, by at least one byte
  // each time.
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = next_code_point(text, i);
    // Each `continue` belongs to the loop, not the switch, and so skips the general cases below.
    switch (cp) {
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x22: out += "\\\""; continue;
      case 0x5C: out += "\\\\"; continue;
      default: break;
    }
    // 0x7F falls outside this range on purpose and is written as a hex escape like the other
    // control characters.
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      hex4(cp, out);
    } else {
      // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give d83d, and the
      // low ten bits 0x200 give de00. The second half needs no subtraction, since 0x10000 has no
      // bits there.
      hex4(0xD800 + ((cp - 0x10000) >> 10), out);
      hex4(0xDC00 + (cp & 0x3FF), out);
    }
  }
  out += '"';
}

void write_json(const Json& value, bool indent, int level, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::string: escape_py_string(value.get_ref<const std::string&>(), out); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: write_number(value, out); return;
    case Json::value_t::array:
    case Json::value_t::object: break;
    // Kinds without a JSON text of their own, such as binary, become null.
    default: out += "null"; return;
  }
  const bool object = value.is_object();
  // Returns before a line break is written, so an empty container stays on one line even when
  // indented.
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  const int inner = level + 2;
  bool first = true;
  // Runs before each item, so no comma follows the last one. When indenting, the comma carries no
  // space because a line break comes next.
  auto separate = [&] {
    if (!first) out += indent ? "," : ", ";
    first = false;
    if (indent) newline(inner, out);
  };
  if (object) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      separate();
      escape_py_string(key, out);
      out += ": ";
      write_json(member, indent, inner, out);
    }
  } else {
    for (const auto& e : value) {
      separate();
      write_json(e, indent, inner, out);
    }
  }
  // Goes back to the container's own level, so the closing bracket lines up with the line that
  // opened it.
  if (indent) newline(level, out);
  out += object ? '}' : ']';
}

std::string py_json_pretty(const Json& value) {
  std::string out;
  write_json(value, true, 0, out);
  return out;
}

std::string py_json_compact(const Json& value) {
  std::string out;
  write_json(value, false, 0, out);
  return out;
}

std::string py_json_compact_sorted(const Json& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

std::string render_grouped(const Json& node) {
  if (!node.is_object()) return {};
  std::string out;
  auto emit = [&](std::string_view title, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out += title;
    out += '\n';
    for (const auto& l : lines) {
      out += l;
      out += '\n';
    }
    // Leaves a blank line between groups. The one after the last group is cut at the end, along
    // with any line breaks that end the last value.
    out += '\n';
  };
  for (const auto& g : groups()) {
    std::vector<std::string> lines;
    for (auto key : g.keys)
      if (auto it = node.find(std::string(key)); it != node.end() && shown(*it)) lines.push_back(member_line(key, *it));
    emit(g.title, lines);
  }
  // Filled by walking the node itself, so these lines keep the node's own key order, unlike the
  // groups above.
  std::vector<std::string> residual;
  for (const auto& [key, member] : node.get_ref<const Json::object_t&>())
    if (!in_table(key) && shown(member)) residual.push_back(member_line(key, member));
  emit("Residual", residual);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace jiv::backlog::render
