/*
 * Blocks an EnterWorktree call that comes from a subagent and allows any other payload, unparsable
 * text included. A non-empty `agent_id` marks a subagent; without one, the transcript path and
 * session id decide. The refusal names the caller and the target so the agent can carry on with
 * absolute paths.
 */
#include "hooks/guards/subagent_worktree_guard.h"

#include <string>

#include <nlohmann/json.hpp>

#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"
#include "hooks/lead_guard/lead_guard.h"

namespace jiv::subagent_worktree_guard {

using Json = nlohmann::ordered_json;

int run() {
  Json p = hook::parse_payload(hook::read_stdin_payload().text);
  if (!p.is_object() || hook::str_field(p, "tool_name") != "EnterWorktree") return hook::emit_allow();
  const std::string agent_id = hook::str_field(p, "agent_id");
  // An `agent_id` that is missing, empty or not a string falls through to the transcript test.
  if (agent_id.empty() &&
      !lead_guard_wire::is_subagent_transcript(hook::str_field(p, "transcript_path"), hook::str_field(p, "session_id")))
    return hook::emit_allow();
  std::string target = "the target worktree";
  if (auto in = p.find("tool_input"); in != p.end() && in->is_object()) {
    // A string `path` wins even when empty; `name` is read only when `path` is absent or not a
    // string.
    if (auto path = in->find("path"); path != in->end() && path->is_string())
      target = path->get<std::string>();
    else if (auto name = in->find("name"); name != in->end() && name->is_string())
      target = name->get<std::string>();
  }
  const std::string caller = agent_id.empty() ? std::string("a subagent") : "a subagent (agent_id " + agent_id + ")";
  return hook::emit_block("EnterWorktree refused: this call comes from " + caller +
                          ". Claude Code moves the whole session into " + target +
                          ", the parent included, so the parent's own commands then run as if isolated there. Do not "
                          "enter the worktree. Pass absolute paths to Read, Edit and Write, and run git as `git -C " +
                          target + " ...`. A top-level session can still enter a worktree.");
}

}  // namespace jiv::subagent_worktree_guard
