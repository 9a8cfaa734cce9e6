#pragma once
// The member reads every unit of the area shares.

#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::pr_park::internal {

/// `s` with ASCII letters lowered: store keys compare their repository part so.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

/// A text member of an object; null for a missing member or one of another type.
inline const std::string* text_member(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

/// An entry is actively parked while `parked` is a reason: "handled" marks a
/// park whose PR is finished.
inline bool active_park(const json_text::Json& entry) {
  const std::string* p = text_member(entry, "parked");
  return p && !p->empty() && *p != "handled";
}

}  // namespace jiv::pr_park::internal
