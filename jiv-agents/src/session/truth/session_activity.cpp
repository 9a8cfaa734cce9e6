#include "session/truth/session_activity.h"

namespace jiv::session_activity {

std::string codex_output_text(const json_text::Json& payload) {
  if (!payload.is_object()) return {};
  auto o = payload.find("output");
  if (o == payload.end()) return {};
  if (o->is_string()) return o->get<std::string>();
  std::string out;
  if (!o->is_array()) return out;
  for (const auto& part : *o) {
    if (!part.is_object()) continue;
    auto t = part.find("text");
    if (t != part.end() && t->is_string()) out += t->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace jiv::session_activity
