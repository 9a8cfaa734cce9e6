#include "mail/hold_label/hold_label.h"

namespace jiv::hold_label {
namespace {

bool member_true(const json_text::Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> hold_attention(const json_text::Json& self_hold) {
  if (!self_hold.is_object()) return std::nullopt;
  if (member_true(self_hold, "conversation"))
    return "mail held while the user talks to you (machine-armed; lifts about 2 min after your answer)";
  auto policy = self_hold.find("delivery_policy");
  if (member_true(self_hold, "clock_live") ||
      (policy != self_hold.end() && policy->is_string() && policy->get_ref<const std::string&>() == "bus-only"))
    return "DND on";
  return std::nullopt;
}

}  // namespace jiv::hold_label
