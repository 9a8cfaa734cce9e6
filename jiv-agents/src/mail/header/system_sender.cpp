/*
 * Maps short sender names to their full "jiv/" form, recognises system names and refuses the bare
 * name "jiv". The mapping and the recognition read one table, so a new row changes both. Matching
 * is exact and case-sensitive.
 */
#include "mail/header/system_sender.h"

#include <utility>

namespace jiv::system_sender {

namespace {

constexpr std::pair<std::string_view, std::string_view> kShortNames[] = {
    {"pr-nudge", "jiv/pr-nudge"},
    {"burn-watch", "jiv/burn-watch"},
    {"lead-settle", "jiv/lead-settle"},
    {"fleet-incident", "jiv/fleet-incident"},
    {"jiv-mail-hold", "jiv/mail-hold"},
};

}  // namespace

std::string canonical(std::string_view name) {
  for (const auto& [short_name, full] : kShortNames)
    if (name == short_name) return std::string(full);
  return std::string(name);
}

bool is_system_sender(std::string_view name) {
  if (name == "jiv" || name.rfind("jiv/", 0) == 0) return true;
  for (const auto& entry : kShortNames)
    if (name == entry.first) return true;
  return false;
}

// A returned text means refusal and none means acceptance; "jiv/pr-nudge" passes, though
// is_system_sender is true for both it and "jiv".
std::optional<std::string> guard_sender(std::string_view name) {
  if (name != "jiv") return std::nullopt;
  return "mail sender 'jiv' is not a name: pass --from-name jiv/<arm> (the daemon arm or verb that sends), or send "
         "from a session";
}

}  // namespace jiv::system_sender
