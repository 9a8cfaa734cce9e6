// The start-up restore's member rules. The registry is read for evidence only:
// nothing here deletes or edits a row, and a member whose evidence is missing
// is kept as stored to decide again on the next restore.

#include "mux/server/restore_members.h"

#include <algorithm>
#include <system_error>

#include "mux/agents/restore_liveness.h"

namespace jiv::mux_server::restore_members {

namespace {

namespace fs = std::filesystem;
namespace live = mux_agents::restore_liveness;
using agents_view::RegistryAgent;
using squad_store::StoredMember;

// The error_code overload makes a failed lookup read as "not a directory" instead of throwing, so
// an unreadable path cannot stop the restore.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// A harness session that is set wins even when it is the empty string; the caller in decide_member
// therefore still tests the result for emptiness.
std::optional<std::string> row_session(const RegistryAgent& row) {
  if (row.harness_session_id) return row.harness_session_id;
  return row.claude_session_uuid;
}

// Builds a fresh member from the attach id, tab name and cwd, so a harness session held by m is
// not carried over. After this, a later restore can match the member by its attach id alone.
StoredMember reduced(const StoredMember& m, bool tombstone, std::optional<std::string> reason) {
  StoredMember r;
  r.attach_id = m.attach_id;
  r.tab_name = m.tab_name;
  r.cwd = m.cwd;
  r.tombstone = tombstone;
  r.tombstone_reason = std::move(reason);
  return r;
}

// The member's row among the registry's: by attach id, by harness session, or
// by attach id for a row that records no harness session.
const RegistryAgent* plain_row(const StoredMember& m, const std::vector<RegistryAgent>& rows) {
  const bool attach = !m.attach_id.empty();
  for (const auto& row : rows) {
    if (attach && !m.harness_session_id) {
      if (row.attach_id == m.attach_id) return &row;
    } else if (attach) {
      // A row that records a session is judged by that session even if the attach ids agree: a
      // member with att-1 and s-1 does not match a row with att-1 and s-2. The attach id decides
      // only when the row has no session.
      if (row.harness_session_id ? row.harness_session_id == m.harness_session_id : row.attach_id == m.attach_id)
        return &row;
    } else if (m.harness_session_id) {
      if (row.harness_session_id == m.harness_session_id) return &row;
    }
  }
  // A member with neither an attach id nor a session reaches this for any set of rows.
  return nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> plan_targets(const std::vector<squad_store::StoredSquad>& squads,
                                                               const std::set<std::string>& live_attach_ids,
                                                               const std::vector<agents_view::RegistryAgent>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : squads)
    for (const auto& m : s.members) {
      if (m.tombstone || m.worker || m.attach_id.empty() || !live_attach_ids.count(m.attach_id)) continue;
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const agents_view::RegistryAgent& r) {
        return r.attach_id == m.attach_id && r.harness == "claude";
      });
      if (row != rows.end()) out.emplace_back(m.attach_id, row->name);
    }
  return out;
}

RowSets row_sets(const Evidence& e) {
  RowSets s;
  if (!e.rows) return s;
  // Engaged before the loop so that a registry read as empty differs from one that could not be
  // read. decide_member retires a tombstone in the first case and keeps it in the second.
  s.attach_ids.emplace();
  for (const auto& row : *e.rows) {
    // Must come before the exited check: an exited row still carries its id, which keeps a
    // tombstone from being retired.
    if (row.attach_id) s.attach_ids->insert(*row.attach_id);
    if (row.exited) continue;
    if (row.attach_id) s.unexited_attach_ids.insert(*row.attach_id);
    if (row.harness_session_id) s.unexited_sessions.insert(*row.harness_session_id);
  }
  return s;
}

std::pair<std::string, std::optional<std::string>> restore_member_cwd(const std::optional<std::string>& stored,
                                                                     const std::string& fallback) {
  if (!stored) return {fallback, std::nullopt};
  if (is_dir(*stored)) return {*stored, std::nullopt};
  // An empty stored path also ends here and is returned as missing, because is_dir refuses it.
  return {fallback, *stored};
}

std::optional<std::string> env_self(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != "env") return std::nullopt;
  size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "--") {
      ++i;
      break;
    }
    // The option's operand is a word of its own, so both are stepped over. With -u as the last
    // word i passes the end of argv; both loops test i against the size before reading.
    if (w == "-u" || w == "--unset") {
      i += 2;
      continue;
    }
    if (w.starts_with("-")) {
      ++i;
      continue;
    }
    break;
  }
  constexpr std::string_view kSelf = "JIV_AGENT_SELF=";
  // Reads the assignments up to the first word without '=', which is the command, so the command's
  // own arguments are not searched. For env -u HOME JIV_AGENT_SELF=w-held codex, i goes from 1 to
  // 3 and the result is w-held.
  for (; i < argv.size() && argv[i].find('=') != std::string::npos; ++i)
    if (argv[i].starts_with(kSelf)) return argv[i].substr(kSelf.size());
  return std::nullopt;
}

Decision decide_member(const StoredMember& stored, const Evidence& e, const RowSets& sets, const std::string& root,
                       const std::function<bool(const StoredMember&)>& in_session, std::vector<AdoptedKeeper>& keepers,
                       const std::function<std::optional<std::string>(const std::vector<std::string>&)>& resume_target) {
  using Kind = Decision::Kind;
  Decision d;
  StoredMember m = stored;
  // A. A tombstone stands unless a live row still carries the member.
  if (m.tombstone) {
    // Either id is enough, and both sets leave out exited rows, so a row that has exited does not
    // revive its member.
    const bool alive = (!m.attach_id.empty() && sets.unexited_attach_ids.count(m.attach_id)) ||
                       (m.harness_session_id && sets.unexited_sessions.count(*m.harness_session_id));
    if (!alive) {
      // Retiring needs an attach id, a registry that was read, and no row with that id, exited or
      // not. If one of these fails, the tombstone is kept as it stands.
      if (!m.attach_id.empty() && sets.attach_ids && !sets.attach_ids->count(m.attach_id)) {
        d.kind = Kind::retire;
        d.retired_member = true;
        d.gone_key = m.attach_id;
        return d;
      }
      d.record = m;
      return d;
    }
    // No return here: a revived member goes on through rule B or C like any other, so this notice
    // comes before those added there. The reason is read for the text before it is cleared below.
    d.revived = true;
    d.notices.push_back("restore: revived " + m.attach_id + " - its tombstone stood against a live registry row (" +
                        m.tombstone_reason.value_or("reason unrecorded") + ")");
    m.tombstone = false;
    m.tombstone_reason.reset();
  }
  // B. A plain member: tombstoned on the registry's word, attached while its session lives.
  if (!m.worker) {
    if (e.rows && !e.rows->empty())
      if (const RegistryAgent* row = plain_row(m, *e.rows)) {
        // Tested before the live set, so an exited or stale row tombstones the member even if its
        // attach id is listed as live. The row's own attach id is looked up because the row may
        // have been found by session.
        if (row->exited || (row->attach_id && e.stale_attach_ids.count(*row->attach_id))) {
          d.record = reduced(m, true, row->exited ? "registry row exited" : "recorded pid is gone");
          return d;
        }
      }
    if (!m.attach_id.empty() && e.live_attach_ids.count(m.attach_id)) {
      d.kind = Kind::attach;
      d.binding_key = m.attach_id;
      // The record keeps the stored cwd even when the pane opens at the root, so the next restore
      // tries the member's own directory again.
      d.record = reduced(m, false, std::nullopt);
      const auto [cwd, missing] = restore_member_cwd(m.cwd, root);
      d.cwd = cwd;
      if (missing)
        d.notices.push_back("restore: " + m.attach_id + "'s directory " + *missing + " is gone; restored at " + root +
                            " instead");
      return d;
    }
    // Neither a dead row nor a live id was found. The whole member is written back, its harness
    // session included, so a later run can still match by it.
    d.record = m;
    d.kept_no_evidence = true;
    return d;
  }
  // C. A worker member.
  const std::string& worker = *m.worker;
  d.worker_recorded = true;
  // Set before the first return of this rule, so each worker outcome that is not a retirement
  // writes the member back in full.
  d.record = m;
  d.binding_key = mux_agents::detached::worker_binding_key(m).value_or(worker);
  // Asked before the keepers are searched, so a worker whose pane is already here does not use one
  // up.
  if (in_session && in_session(m)) {
    d.kind = Kind::in_session;
    return d;
  }
  for (auto& k : keepers) {
    if (k.placed) continue;
    const bool by_name = env_self(k.argv) == worker;
    // The check that the member has a session comes first; without it, an argv that resumes
    // nothing would equal a member that records nothing.
    const bool by_session = m.harness_session_id && resume_target && resume_target(k.argv) == m.harness_session_id;
    if (!by_name && !by_session) continue;
    // The caller's list is changed here, so members decided later in the run cannot take the same
    // pane.
    k.placed = true;
    d.kind = Kind::adopted;
    d.adopted_pane = k.pane;
    d.detached = m.detached;
    return d;
  }
  if (live::classify_member(m, e.known_worker_names, e.held) == live::MemberClass::Unreceipted) {
    d.kind = Kind::retire;
    d.retired_worker = true;
    d.gone_key = d.binding_key;
    return d;
  }
  // Stands before the done check, so under another policy a finished worker is counted idle and
  // gets no gone key.
  if (e.policy != mux_config::RestorePolicy::Hold) {
    d.idle = true;
    return d;
  }
  // The member stays in the workspace without a pane; both harness and session are needed to look
  // it up.
  if (m.harness && m.harness_session_id && e.done_sessions.count({*m.harness, *m.harness_session_id})) {
    d.done = true;
    d.gone_key = d.binding_key;
    return d;
  }
  // Hold when the worker's resume facts can be found, else refuse.
  const auto resumes = [&e](const std::optional<std::string>& h) { return h && e.resume_form && e.resume_form(*h); };
  std::vector<const RegistryAgent*> matches;
  for (const auto& row : e.core_rows)
    if (live::worker_registry_match(m, row, worker)) matches.push_back(&row);
  std::optional<mux_agents::spawn_journal::HeldWorker> facts;
  // One matching row gives the facts if its harness can resume, its session is not empty, and it
  // has exited or is measured dead. A row that may still be running gives none.
  if (matches.size() == 1) {
    const RegistryAgent& row = *matches.front();
    const auto session = row_session(row);
    if (resumes(row.harness) && session && !session->empty() &&
        (row.exited || row.liveness == agents_view::Liveness::Dead))
      facts = mux_agents::spawn_journal::HeldWorker{row.name, *row.harness, *session, row.cwd};
  } else if (matches.size() > 1) {
    // Only a notice: with several rows none is picked, but the receipt or the member's own session
    // below can still lead to a hold.
    d.notices.push_back("restore: " + worker + " is ambiguous; resume by exact session id");
  }
  if (!facts)
    if (auto receipt = mux_agents::detached::receipt_for_member(e.held, m)) facts = std::move(*receipt);
  // The member's own session is the last source, and is passed over when exactly one row matched,
  // since that row was already examined and gave no facts.
  if (!facts && matches.size() != 1 && resumes(m.harness) && m.harness_session_id)
    facts = mux_agents::spawn_journal::HeldWorker{worker, *m.harness, *m.harness_session_id, m.cwd.value_or("")};
  if (facts) {
    d.kind = Kind::hold;
    d.cwd = is_dir(facts->cwd) ? facts->cwd : root;
    // Facts from a row or a receipt may carry another name; the placeholder must go by the
    // member's worker name.
    facts->name = worker;
    d.facts = std::move(facts);
    return d;
  }
  // No source gave facts. The matching row is handed over for the reason only when it is the
  // single one.
  d.kind = Kind::refuse;
  d.cwd = root;
  d.reason = live::restore_worker_refusal_reason(
      m, matches.size() == 1 ? std::optional<RegistryAgent>(*matches.front()) : std::nullopt, std::nullopt, e.held,
      e.never_bound);
  return d;
}

}  // namespace jiv::mux_server::restore_members
