/*
 * Sweeps the store for hand-offs that have waited too long and gives the team back to its
 * predecessor when no live registry row matches the successor. A first pass without a lock
 * collects the stale candidates, and the registry is loaded only if there are some. Each candidate
 * then ends as a revert or as a note saying why it was left. With `apply` on, a revert takes the
 * store lock for that one scope and checks the record again before writing.
 */
#include "teams/names/team_revert.h"

#include <algorithm>

#include "registry/row/row_verdict.h"
#include "registry/state/decode.h"
#include "teams/names/store_lock.h"

namespace jiv::team_names {

namespace {

// An orphaned row still counts as live unless its verdict is Dead; failed, exited and permanently
// dead rows never do.
bool counts_live(const state::RegistryEntry& row) {
  using state::AgentStatus;
  if (row.status == AgentStatus::Failed || row.status == AgentStatus::Exited ||
      row.status == AgentStatus::PermanentDead)
    return false;
  if (row.status == AgentStatus::Orphaned) return row_verdict::jiv_verdict(row).kind != row_verdict::Kind::Dead;
  return true;
}

// A successor may be known by its own id, by either session id or by an id it had before, so a
// match on one of them is enough to keep the hand-off.
bool holds_session(const state::RegistryEntry& row, const std::string& s) {
  return row.jiv_id == s || row.harness_session_id == s || row.related_session_id == s ||
         std::find(row.predecessor_session_ids.begin(), row.predecessor_session_ids.end(), s) !=
             row.predecessor_session_ids.end();
}

bool holds_name(const state::RegistryEntry& row, const std::string& n) {
  return row.name == n || row.short_id == n || std::find(row.aliases.begin(), row.aliases.end(), n) != row.aliases.end();
}

// Called once no live row matches, so a row found here describes a successor that is down. The
// first match decides the text.
std::string evidence(const std::vector<state::RegistryEntry>& rows, const PendingSuccession& p) {
  for (const auto& row : rows) {
    const bool found = p.successor_session
                           ? (row.harness_session_id == p.successor_session || row.related_session_id == p.successor_session)
                           : (row.name == p.successor_name ||
                              std::find(row.aliases.begin(), row.aliases.end(), p.successor_name) != row.aliases.end());
    if (found) return "successor row " + std::string(state::status_name(row.status));
  }
  return "successor row removed";
}

}  // namespace

Result<RevertSweep, std::string> revert_stale_pending(const std::filesystem::path& store,
                                                      const std::filesystem::path& registry,
                                                      time_text::Clock::time_point now, int64_t grace_seconds,
                                                      bool apply, std::chrono::milliseconds lock_wait) {
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  RevertSweep sweep;
  std::vector<std::pair<std::string, PendingSuccession>> candidates;
  for (const auto& [key, record] : doc.teams) {
    if (!record.pending_succession || record.holder_session) continue;
    auto ts = time_text::parse_rfc3339(record.pending_succession->ts);
    if (!ts) {
      sweep.notes.push_back(key + ": pending succession has an unparsable ts");
      continue;
    }
    // The cast drops fractions and the comparison is strict: with a grace of 100, an age of 100.9
    // seconds counts as 100 and is left alone, while 101 is stale.
    const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *ts).count();
    if (age > grace_seconds) candidates.emplace_back(key, *record.pending_succession);
  }
  // Returning before the registry is loaded keeps an unreadable registry from failing a sweep that
  // has nothing to look up.
  if (candidates.empty()) return sweep;
  auto reg = state::load_registry(registry);
  if (!reg) return Err("registry unreadable for succession revert: " + reg.error().message());
  for (const auto& [scope, pending] : candidates) {
    // The pointers refer into reg->agents, which must not change while they are in use.
    std::vector<const state::RegistryEntry*> live;
    for (const auto& row : reg->agents)
      if (counts_live(row) && (pending.successor_session ? holds_session(row, *pending.successor_session)
                                                         : holds_name(row, pending.successor_name)))
        live.push_back(&row);
    if (live.size() == 1) {
      sweep.notes.push_back(scope + ": successor row " + live[0]->name + " still " +
                            std::string(state::status_name(live[0]->status)));
      continue;
    }
    // With several live matches the sweep cannot tell which row is the successor, so it changes
    // nothing.
    if (live.size() > 1) {
      sweep.notes.push_back(scope + ": successor row " + pending.successor_name + " name ambiguous; revert refused");
      continue;
    }
    RevertedSuccession reverted{scope, pending.successor_name, pending.predecessor_name, pending.predecessor_session,
                                evidence(reg->agents, pending)};
    if (!apply) {
      sweep.reverted.push_back(std::move(reverted));
      continue;
    }
    bool changed = false;
    {
      JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
      // The successor may have checked in since the first pass, so the record is read again and
      // changed only if it is still unheld and pending. The enclosing block drops the lock before
      // the next candidate.
      JIV_ASSIGN_OR_RETURN(auto again, read(store));
      if (auto it = again.teams.find(scope);
          it != again.teams.end() && !it->second.holder_session && it->second.pending_succession) {
        // Only the name, holder, hand-off and time change; the generation raised by
        // carry_succession stays raised.
        it->second.name = pending.predecessor_name;
        it->second.holder_session = pending.predecessor_session;
        it->second.pending_succession.reset();
        it->second.updated_at = time_text::now_rfc3339_like();
        changed = true;
      }
      JIV_TRY(write_store(store, again));
    }
    if (changed)
      sweep.reverted.push_back(std::move(reverted));
    else
      sweep.notes.push_back(scope + ": successor bound mid-sweep; revert skipped");
  }
  return sweep;
}

}  // namespace jiv::team_names
