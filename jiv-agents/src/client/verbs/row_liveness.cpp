/*
 * Decides whether an agent row counts as alive by trying four kinds of evidence in turn and
 * returning at the first that holds. An input that is absent makes its own branch fail without
 * stopping the rest, and a row that passes none of them yields false.
 */
#include "client/verbs/row_liveness.h"

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "registry/row/registry_entry.h"

namespace jiv::client_verbs {

namespace {

std::string harness_of(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

}  // namespace

bool row_liveness_full(const state::RegistryEntry& row, const LivenessProber& p) {
  if (p.session_socket_answers && p.session_socket_answers(row)) return true;
  // A report received after the row's exit speaks for a session that came back.
  if (row.inside_leg && row.inside_leg->is_live_at(p.now_secs)) {
    auto received = time_text::rfc3339_like_to_secs(row.inside_leg->received_at);
    auto exited = row.exited_at ? time_text::rfc3339_like_to_secs(*row.exited_at) : std::nullopt;
    // An exit time that does not parse leaves `exited` empty, so the report cannot be shown to be
    // later and the next evidence is tried. Equal times do not count either.
    if (!row.exited_at || (received && exited && *received > *exited)) return true;
  }
  if (row.harness_session_id && row.status != state::AgentStatus::Exited) {
    auto it = p.state_words.find(*row.harness_session_id);
    // A range test, so it depends on the order in which AgentStatus declares its values.
    bool running = row.status >= state::AgentStatus::Ready && row.status <= state::AgentStatus::Live;
    if (it != p.state_words.end() &&
        (it->second == "working" || it->second == "watching" || it->second == "your-move") &&
        (!row.exited_at || running))
      return true;
  }
  if (harness_of(row) == "codex" && !row.exited_at && p.rollouts && row.harness_session_id) {
    // Trimming can leave nothing, and an empty id would be found in every file name.
    std::string id(text::trim(*row.harness_session_id));
    if (!id.empty())
      for (const auto& [name, mtime] : *p.rollouts)
        if (name.starts_with("rollout-") && name.find(id) != std::string::npos &&
            static_cast<int64_t>(p.now_secs) - mtime <= kRolloutFreshSecs)
          return true;
  }
  return false;
}

}  // namespace jiv::client_verbs
