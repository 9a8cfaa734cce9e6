/*
 * Writes JSON text in Python's json.dumps layout and reduces titles to a form that can be
 * compared. write_compact walks a value recursively, passing keys and strings to write_py_string
 * and other scalars to the shared renderer. Both append to the caller's string and never clear it,
 * so pieces can be joined in one buffer. normalize_title builds on py_str, which turns a missing
 * value into text.
 */
#include "backlog/maintenance_validity/writers.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/projections/projections.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/render/render.h"
#include "base/text/lower.h"

namespace jiv::backlog::validity {

using json_text::Json;

void write_py_string(std::string_view text, bool ascii_only, std::string& out) {
  if (ascii_only) {
    render::escape_py_string(text, out);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the
    // `c < 0x20` test as a control character.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_compact(const Json& value, bool sort_keys, bool ascii_only, std::string& out) {
  if (value.is_object()) {
    // Pointers let the members be sorted without copying them or touching the value. They stay
    // valid because the object is not changed during the walk.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(value.size());
    for (const auto& m : value.get_ref<const Json::object_t&>()) members.push_back(&m);
    // Byte order of UTF-8 keys equals code point order, which is how Python sorts them.
    if (sort_keys)
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ", ";
      write_py_string(members[i]->first, ascii_only, out);
      out += ": ";
      write_compact(members[i]->second, sort_keys, ascii_only, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      write_compact(value[i], sort_keys, ascii_only, out);
    }
    out += ']';
  } else if (value.is_string()) {
    write_py_string(value.get_ref<const std::string&>(), ascii_only, out);
  } else {
    render::write_json(value, false, 0, out);
  }
}

std::string py_str(const Json* value) { return value ? projections::py_str(*value) : "None"; }

std::string py_str(const std::optional<Json>& value) { return py_str(value ? &*value : nullptr); }

// Lower-casing comes first, as only a-z and 0-9 survive the filter. "Fix: the Bug #12!" gives "fix
// the bug 12". Each byte of a non-ASCII letter falls outside both ranges, so "café au" gives "caf
// au".
std::string normalize_title(const Json* value) {
  const std::string lowered = text::unicode_lower(backlog_ready::truthy(value) ? py_str(value) : std::string());
  std::string out;
  bool in_run = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += ' ';
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of(' ');
  // A title without letters or digits in range leaves just one space, and the result is empty.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace jiv::backlog::validity
