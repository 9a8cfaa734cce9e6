/*
 * Picks the name under which a session is woken. Registry rows are tried from the back, then a
 * name recorded beside the registry, then the session's transcript; the last resort is built from
 * the session id alone, so the caller gets a name regardless.
 */
#include "drivers/claude/claude_home.h"
#include "loops/reentry/reentry.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"
#include "resume/wake/wake_name.h"

namespace jiv::reentry {

std::string wake_spawn_name(const state::Registry& registry, const std::filesystem::path& registry_path,
                            std::string_view session_id) {
  // The newest row of the session names it as the fleet knows it now.
  for (auto it = registry.agents.rbegin(); it != registry.agents.rend(); ++it)
    if (it->harness_session_id && *it->harness_session_id == session_id && !it->name.empty()) return it->name;
  if (auto recorded = wake_name::lookup_beside(registry_path, session_id)) return *recorded;
  if (auto title = wake_name::lookup_transcript(claude_ask::ClaudeHome::from_env(), session_id)) return *title;
  return "wake-" + identity::canonical_handle(session_id);
}

}  // namespace jiv::reentry
