#pragma once
// What the triage verbs share of reading members and writing error lines.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_cli::detail {

using Json = json_text::Json;

/// One line and its newline on stderr.
inline void err_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

/// The member `key` of an object, or null.
inline const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

/// The text member `key` of an object, or null.
inline const std::string* text_at(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

/// The text member `key`, or empty text when it is missing or not text.
inline std::string text_or_empty(const Json& o, const char* key) {
  const std::string* t = text_at(o, key);
  return t ? *t : std::string();
}

}  // namespace jiv::backlog::triage_cli::detail
