#include "registry/rename/receipt.h"

#include <nlohmann/json.hpp>

namespace jiv::rename {

namespace {

using json_text::Json;

const Json* string_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string receipt(std::string_view typed_name, const Json& answer) {
  const Json* old_name = string_member(answer, "old_name");
  const Json* new_name = string_member(answer, "new_name");
  std::string s = "renamed " + (old_name ? old_name->get<std::string>() : std::string(typed_name)) + " -> " +
                  (new_name ? new_name->get<std::string>() : std::string("(unknown)"));
  if (answer.is_object()) {
    auto role = answer.find("role");
    if (role != answer.end() && role->is_object()) {
      const Json* from = string_member(*role, "from");
      const Json* to = string_member(*role, "to");
      if (from && to) s += "; team " + from->get<std::string>() + " -> " + to->get<std::string>();
    }
  }
  return s;
}

}  // namespace jiv::rename
