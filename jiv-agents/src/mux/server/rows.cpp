/*
 * Binds a typed reference to a live pane and clears seen-done marks that have lost their meaning.
 * Both functions work only on what the caller passes in: the held workers, the registry rows, the
 * session's name and a test for live panes. They keep no state, so the answers are as fresh as
 * those arguments.
 */
#include "mux/server/rows.h"

#include "base/text/text.h"

namespace jiv::mux_server {

namespace {
// An absent id matches nothing, even an empty reference. With prefix set, "ab" matches the id
// "abc", but "abcd" does not.
bool names(const std::optional<std::string>& id, std::string_view ref, bool prefix) {
  if (!id) return false;
  return prefix ? std::string_view(*id).substr(0, ref.size()) == ref : *id == ref;
}
}  // namespace

std::optional<uint64_t> resolve_local_pane(std::string_view reference, const std::map<uint64_t, HeldWorker>& held,
                                           const std::vector<RegistryRow>& rows, std::string_view session,
                                           const PaneLive& live) {
  const std::string_view ref = text::trim(reference, text::Blanks::Unicode);
  // An empty reference would be a prefix of every id.
  if (ref.empty()) return std::nullopt;
  std::optional<uint64_t> held_pane;
  size_t held_hits = 0;
  for (const auto& [pane, w] : held)
    if (w.name == ref || w.harness_session_id == ref) {
      held_pane = pane;
      ++held_hits;
    }
  // Two held workers under one reference, or one whose pane is not live, decide nothing; the
  // search goes on in the rows.
  if (held_hits == 1 && live(*held_pane)) return held_pane;
  std::vector<const RegistryRow*> candidates;
  for (const auto& r : rows)
    if (names(r.session_id, ref, false) || names(r.harness_session_id, ref, false)) candidates.push_back(&r);
  // Prefixes are tried only when no id matches exactly, even if the exact rows turn out to have no
  // live pane.
  if (candidates.empty()) {
    std::set<std::string> ids;
    for (const auto& r : rows)
      if (names(r.session_id, ref, true) || names(r.harness_session_id, ref, true)) {
        candidates.push_back(&r);
        // Several rows of one session add the same id, so they do not make the prefix ambiguous.
        ids.insert(r.session_id ? *r.session_id : *r.harness_session_id);
      }
    // A prefix of two different sessions names neither.
    if (ids.size() > 1) return std::nullopt;
  }
  for (const RegistryRow* r : candidates)
    if (r->mux_session && *r->mux_session == session && r->pane && live(*r->pane)) return r->pane;
  return std::nullopt;
}

void prune_seen_done(std::set<uint64_t>& seen, const std::vector<RegistryRow>& rows, std::string_view session,
                     const PaneLive& live) {
  for (const auto& r : rows) {
    if (!r.mux_session || *r.mux_session != session || !r.pane) continue;
    // The mark stays only while the row is done, not exited, and its pane live. Marks of panes
    // that no row mentions are left alone.
    if (!r.exited && live(*r.pane) && r.done) continue;
    seen.erase(*r.pane);
  }
}

}  // namespace jiv::mux_server
