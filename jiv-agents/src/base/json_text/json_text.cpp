#include "base/json_text/json_text.h"

namespace jiv::json_text {

namespace {

void scalar(std::string& out, const Json& v, bool ensure_ascii) {
  out += v.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void write(std::string& out, const Json& v, const char* item_sep, const char* key_sep, bool ensure_ascii, int indent,
           int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      if (indent >= 0) newline(depth + 1);
      out += quote(it.key(), ensure_ascii);
      out += key_sep;
      write(out, it.value(), item_sep, key_sep, ensure_ascii, indent, depth + 1);
    }
    if (indent >= 0) newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += item_sep;
      first = false;
      if (indent >= 0) newline(depth + 1);
      write(out, e, item_sep, key_sep, ensure_ascii, indent, depth + 1);
    }
    if (indent >= 0) newline(depth);
    out += ']';
  } else {
    scalar(out, v, ensure_ascii);
  }
}

}  // namespace

std::string python_dumps(const Json& value, bool ensure_ascii) {
  std::string out;
  write(out, value, ", ", ": ", ensure_ascii, -1, 0);
  return out;
}

std::string compact_dumps(const Json& value, bool ensure_ascii) {
  // The library's own compact form is exactly this text, and several times faster.
  return value.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

std::string indented_dumps(const Json& value, int indent, bool ensure_ascii) {
  std::string out;
  write(out, value, ",", ": ", ensure_ascii, indent, 0);
  return out;
}

std::optional<Json> parse(std::string_view text, std::string* error) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::string quote(std::string_view s, bool ensure_ascii) {
  return Json(std::string(s)).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

}  // namespace jiv::json_text
