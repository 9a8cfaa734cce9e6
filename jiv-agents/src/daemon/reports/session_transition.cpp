/*
 * Moves a registry row onto a newly found session, either in place or by adding a forked row
 * beside it. The late bind opens the transaction, checks that the row is still as its caller saw
 * it, and leaves a change of session to the transition function, which touches only the registry
 * in memory. A branch is checked in full before a row is added, so a refusal leaves the rows as
 * they were.
 */
#include "daemon/reports/session_transition.h"

#include "base/text/text.h"
#include "registry/state/update.h"

namespace jiv::daemon {

Result<void, std::string> apply_session_transition(state::Registry& registry, const std::string& old_name,
                                                   const std::string& new_session, TransitionKind kind,
                                                   const std::string& branch_name) {
  state::RegistryEntry* row = nullptr;
  for (auto& r : registry.agents)
    if (r.name == old_name) {
      row = &r;
      break;
    }
  if (!row) return tl::make_unexpected("unknown predecessor row " + text::debug_quoted(old_name));
  if (!row->harness_session_id || row->harness_session_id->empty()) return {};
  // A copy, because a succession replaces this field and a reference would change with it.
  const std::string old_session = *row->harness_session_id;
  if (new_session.empty() || new_session == old_session) return {};
  switch (kind) {
    case TransitionKind::none:
      return {};
    case TransitionKind::succession:
      if (!row->apply_succession(old_session, new_session))
        return tl::make_unexpected(std::string("succession predecessor changed before apply"));
      return {};
    case TransitionKind::branch:
      break;
  }
  // Tested only after the early returns, so a branch with nothing to do succeeds even without a
  // name.
  if (branch_name.empty()) return tl::make_unexpected(std::string("branch needs a distinct name"));
  for (const auto& r : registry.agents)
    if (r.harness_session_id == new_session) {
      // The same branch asked for again finds its row and is done.
      if (r.forked_from_session_id == old_session) return {};
      return tl::make_unexpected("branch successor session " + text::debug_quoted(new_session) + " already has a row");
    }
  auto taken = [&](const std::string& n) {
    for (const auto& r : registry.agents)
      if (r.name == n) return true;
    return false;
  };
  std::string name = branch_name;
  // Numbering starts at 2: with "B" and "B-2" taken, the new row becomes "B-3".
  for (unsigned n = 2; taken(name); ++n) name = branch_name + "-" + std::to_string(n);
  state::RegistryEntry fork = row->fork_for_session(name, new_session, old_session);
  // Comes last because growing the vector may move the rows and leave `row` dangling.
  registry.agents.push_back(std::move(fork));
  return {};
}

Result<LateBind, state::StateError> late_bind_codex_sessions_with_transition(
    const std::filesystem::path& registry, const std::string& name, const std::optional<std::string>& prior,
    std::optional<bool> predecessor_gone, const std::string& found, const std::string& branch) {
  return state::update_registry(registry, [&](state::Registry& reg) {
    LateBind out;
    state::RegistryEntry* row = reg.find_mut(name);
    std::optional<std::string> current = row ? row->harness_session_id : std::nullopt;
    // With a prior session the verdict must be known, since it picks the kind of transition. A
    // refused transition is reported as an unchanged row, not as an error.
    if (prior) {
      // Compare and apply: only the row still on the session the pass saw moves.
      if (!current || !predecessor_gone || *current != *prior || *current == found) return out;
      auto kind = *predecessor_gone ? TransitionKind::succession : TransitionKind::branch;
      if (!apply_session_transition(reg, row->name, found, kind, branch)) return out;
      out.changed = true;
      out.transition = *predecessor_gone ? "succession" : "branch";
      return out;
    }
    // A first bind needs a row without a session and no verdict, as there is no predecessor to
    // judge.
    if (current || predecessor_gone || !row) return out;
    row->harness_session_id = found;
    out.changed = true;
    return out;
  });
}

}  // namespace jiv::daemon
