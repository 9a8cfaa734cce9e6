#pragma once
// What the units of the node-row pipeline share: readings of a row's members
// (UTF-8 scalars, blank strings, stamps with "Z" spelled as an offset, the
// members themselves, nothing when the row is not an object) and the steps more
// than one of them takes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/text.h"
#include "graph/store/graph_store.h"
#include "graph/store/members.h"

namespace jiv::graph_store::row_pipeline {

// Decodes one UTF-8 scalar at s[i]; invalid bytes read as U+FFFD, one byte each.
inline char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += len;
  return cp;
}

inline bool is_blank(const Json& v) {
  return v.is_string() && text::trim(v.get_ref<const std::string&>(), text::Blanks::Unicode).empty();
}

inline std::string replace_z(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 6);
  for (char c : s) {
    if (c == 'Z')
      out += "+00:00";
    else
      out += c;
  }
  return out;
}

inline const std::string* str_at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto v = find_member(row.get_ref<const Json::object_t&>(), key);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

inline const Json* at(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  return find_member(row.get_ref<const Json::object_t&>(), key);
}

/// `normalize_lock_fields` for one row: `locked_by` and `session_id` name the same
/// holder, and a row nobody holds has no harness holder either.
void normalize_row_lock_fields(Json& r);
/// Writes one row's overlay: its status and `blocked_reason` as `c` has them.
void write_overlay(Json& row, ReadinessStatus& c);

// Calls `visit` with each id working out the readiness of the row at `i` may
// look up (every blocker and up to eight links of its supersession chain, as
// `readiness_may_read` walks them) and the position of its last row (SIZE_MAX
// for none), stopping when it returns true; true when it did.
template <typename Visit>
bool walk_reads(const FinishState& st, size_t i, Visit&& visit) {
  for (const auto& dep : st.links[i].blocked_by) {
    std::string_view target = dep;
    for (int lookup = 0; lookup <= 8; ++lookup) {
      auto it = st.at.find(target);
      if (visit(target, it == st.at.end() ? SIZE_MAX : it->second)) return true;
      if (it == st.at.end()) break;
      const auto& next = st.links[it->second].superseded_by;
      if (!next) break;
      target = *next;
    }
  }
  return false;
}

}  // namespace jiv::graph_store::row_pipeline
