#pragma once
// Reading the text members of rows and bus lines, where a value of any other
// type counts as no value.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::chats::fields {

/// The member `key` of an object when it is a string; null otherwise.
inline const std::string* text_of(const json_text::Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

/// The same, also null for the empty text.
inline const std::string* nonempty(const json_text::Json& v, const char* key) {
  const auto* t = text_of(v, key);
  return t && !t->empty() ? t : nullptr;
}

/// The member as a text, the empty text when it is none.
inline std::string text_or_empty(const json_text::Json& v, const char* key) {
  const auto* t = text_of(v, key);
  return t ? *t : std::string();
}

/// The member when it is a text, else null.
inline json_text::Json text_or_null(const json_text::Json& v, const char* key) {
  const auto* t = text_of(v, key);
  return t ? json_text::Json(*t) : json_text::Json(nullptr);
}

/// Calls `fn` with each line of a chat file's text, split at "\n" with one "\r"
/// before it dropped; a final "\n" starts no further line. `fn` returns false to stop.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
  }
}

/// The object `meta` of a line; an empty object when it has none.
inline const json_text::Json& meta_of(const json_text::Json& line) {
  static const json_text::Json empty = json_text::Json::object();
  if (!line.is_object()) return empty;
  auto m = line.find("meta");
  return m != line.end() && m->is_object() ? *m : empty;
}

}  // namespace jiv::chats::fields
