/*
 * Decides whether the session behind a claim is live, absent or unresolved, and supplies that
 * judgement as evidence for claim status. A claim is first reduced to one subject session; a
 * cached answer for it wins, then come the local registry checks, then the deadline, and last the
 * installed truth probe. The registry index is loaded once into a cell and answers are cached by
 * session, and copies of a witness work on the same cell, cache and last basis. Priming fills that
 * cache ahead of time with one batched probe, so judging many claims need not probe them one by
 * one.
 */
#include "claims/verbs/session_witness.h"

#include <signal.h>

#include <cerrno>
#include <set>

#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_doc.h"
#include "registry/row/row_verdict.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

#include <atomic>

namespace jiv::claim_verbs {

using claims::ClaimRecord;
using claims::SessionLiveness;
using Clock = std::chrono::steady_clock;

namespace {

// The limit is inclusive: a measurement 120 seconds old still counts, one of 121 does not.
constexpr std::uint64_t kServedFreshSecs = 120;

// A live answer is labelled with the evidence that proved it, the others with a fixed word. The
// return after the switch covers a value outside the enumeration.
std::string label_of(const SessionLiveness& a) {
  switch (a.kind) {
    case SessionLiveness::Kind::Live:
      return a.basis;
    case SessionLiveness::Kind::Absent:
      return "session-absent";
    case SessionLiveness::Kind::Unresolved:
      return "unresolved";
  }
  return "unresolved";
}

bool nonempty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Null means that no probe is installed. It is atomic so that it can be replaced while other
// threads are asking.
std::atomic<TruthReachabilityFn> g_truth_reachability{nullptr};

// The truth probe's answers for these sessions; none for a session it has no answer for.
std::map<std::string, std::optional<std::string>> ask_truth(
    const std::vector<std::string>& sessions, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Loaded once into a local, so the null test and the call see the same pointer.
  TruthReachabilityFn probe = g_truth_reachability.load();
  if (!probe || sessions.empty()) return {};
  return probe(sessions, deadline);
}

// What the session truth probe says of the session's reachability; none when it has no answer.
std::optional<std::string> truth_reachability(const std::string& session) {
  auto answers = ask_truth({session}, std::nullopt);
  auto it = answers.find(session);
  // A session missing from the map and one mapped to none both come out as no answer.
  return it == answers.end() ? std::nullopt : it->second;
}

// "unreachable" proves absence only when the registry was read, because otherwise the local checks
// had no rows that could have shown a live session. No answer, or any other word, stays
// unresolved.
SessionLiveness from_reachability(const std::optional<std::string>& reach, bool registry_read) {
  if (reach == "reachable") return {SessionLiveness::Kind::Live, "transcript-live"};
  if (reach == "unreachable" && registry_read) return {SessionLiveness::Kind::Absent, {}};
  return {SessionLiveness::Kind::Unresolved, {}};
}

// A record vouched for by its own live process on this machine needs no probe.
bool vouched(const ClaimRecord& r) {
  // A pid means nothing on another machine, so the host is compared before the process is probed.
  return r.pid && claims::is_same_machine(r.host, r.machine_id) &&
         claims::probe_pid(*r.pid).kind == claims::PidProbe::Kind::Alive;
}

}  // namespace

// Takes effect for later probes; answers already cached in a witness stay as they are.
void set_truth_reachability(TruthReachabilityFn probe) { g_truth_reachability.store(probe); }

// The basis is overwritten by each call, so it has to be read before the next claim is judged.
SessionLiveness SessionWitness::operator()(const ClaimRecord& rec) const {
  auto answer = session_liveness_answer(rec, *index, *answers, deadline);
  *last_basis = label_of(answer);
  return answer;
}

std::pair<SessionWitness, LastBasis> default_session_witness() {
  SessionWitness w;
  return {w, w.last_basis};
}

// Keeps a name only while its rows agree on one session. After s1 and then s2 the entry becomes
// none, and a later s1 does not bring it back; a name first seen without a session stays none too.
// An ambiguous name thus resolves to nobody instead of the wrong session.
void note_name(std::unordered_map<std::string, std::optional<std::string>>& names, const std::string& name,
               const std::optional<std::string>& session) {
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, session);
    return;
  }
  if (it->second && (!session || *session != *it->second)) it->second.reset();
}

// Fills the cell once and returns at once when it is full, so a witness judges its claims against
// one snapshot of the registry.
void load_session_registry_index(IndexCell& cell) {
  if (cell) return;
  SessionRegistryIndex idx;
  auto path = paths::AgentsHome::from_env().path() / "registry.json";
  auto doc = registry_store::read(path);
  std::optional<state::Decoded> decoded;
  if (doc) {
    auto d = state::decode_registry_value(path, std::move(*doc));
    if (d) decoded = std::move(*d);
  }
  if (!decoded) {
    cell = std::move(idx);  // unreadable: every session depends on the truth probe
    return;
  }
  for (const auto& row : decoded->registry.agents) {
    std::optional<std::string> session;
    if (nonempty(row.harness_session_id)) session = row.harness_session_id;
    if (session) {
      // These maps are filled before the status checks below, so rows that have ended can still be
      // looked up by session. For a repeated session the later row replaces the earlier one, but
      // the pid pair changes only when the later row has both values.
      if (row.pid && row.pid_start_time) idx.pid_by_session[*session] = {*row.pid, *row.pid_start_time};
      idx.served_by_session[*session] = {row.liveness, row.liveness_measured_at};
      idx.row_by_session.insert_or_assign(*session, row);
    }
    using S = state::AgentStatus;
    // Ended rows give up their names, or a worker that reuses the name of a finished one would
    // make it ambiguous. An orphaned row loses its name only when its verdict is dead.
    if (row.status == S::Failed || row.status == S::Exited || row.status == S::PermanentDead) continue;
    if (row.status == S::Orphaned && row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Dead) continue;
    if (!row.name.empty()) {
      note_name(idx.session_by_name, row.name, session);
      for (const auto& alias : row.aliases)
        if (!alias.empty()) note_name(idx.session_by_name, alias, session);
    }
    // Unlike names, a repeated id keeps the session of the first row, since emplace does not
    // overwrite.
    if (session && nonempty(row.jiv_id)) idx.session_by_jiv_id.emplace(*row.jiv_id, *session);
  }
  idx.registry_read = true;
  cell = std::move(idx);
}

// "spawn-handover:w1" gives "w1", and everything after that prefix counts, colons included.
// "spawn-gate:a:w1:x" gives the second field "w1", while "spawn-gate:a" gives none. The result
// points into the holder text and must not outlive it.
std::optional<std::string_view> holder_worker_name(std::string_view holder) {
  constexpr std::string_view kHandover = "spawn-handover:", kGate = "spawn-gate:";
  if (holder.size() >= kHandover.size() && holder.substr(0, kHandover.size()) == kHandover)
    return holder.substr(kHandover.size());
  if (holder.size() >= kGate.size() && holder.substr(0, kGate.size()) == kGate) {
    std::string_view rest = holder.substr(kGate.size());
    auto first = rest.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view second = rest.substr(first + 1);
    return second.substr(0, second.find(':'));
  }
  return std::nullopt;
}

// A claim held for a worker is judged by the worker's session, not by the session stored in the
// claim, and gives none when the worker cannot be resolved. An ambiguous name still gets a try as
// an id. The cell is loaded only for such holders.
std::optional<std::string> resolve_subject_session(const ClaimRecord& rec, IndexCell& cell) {
  if (auto worker = holder_worker_name(rec.holder)) {
    load_session_registry_index(cell);
    std::string name(*worker);
    if (auto it = cell->session_by_name.find(name); it != cell->session_by_name.end() && it->second) return it->second;
    if (auto it = cell->session_by_jiv_id.find(name); it != cell->session_by_jiv_id.end()) return it->second;
    return std::nullopt;
  }
  if (nonempty(rec.session_id)) return rec.session_id;
  return std::nullopt;
}

// Returns the subject session and, for worker holders, the claim's own session when it differs.
// With the worker in s2 and the claim from s1 the result is s2 and s1; if the worker is unknown it
// is none and s1. Other holders fill only the first.
std::pair<std::optional<std::string>, std::optional<std::string>> holder_session_fields(const ClaimRecord& rec,
                                                                                        IndexCell& cell) {
  if (holder_worker_name(rec.holder)) {
    auto subject = resolve_subject_session(rec, cell);
    std::optional<std::string> own;
    if (nonempty(rec.session_id) && rec.session_id != subject) own = rec.session_id;
    return {subject, own};
  }
  return {nonempty(rec.session_id) ? rec.session_id : std::nullopt, std::nullopt};
}

std::optional<std::string> registry_session_live(const SessionRegistryIndex& idx, const std::string& session) {
  auto pid = idx.pid_by_session.find(session);
  auto row = idx.row_by_session.find(session);
  // Signal 0 only tests for the process. The lower bound keeps out pid 0, which would address the
  // caller's own group, and pid 1; the upper bound keeps the cast from turning negative, which
  // would also address groups. The harness must be one whose process ends with the session.
  if (pid != idx.pid_by_session.end() && row != idx.row_by_session.end() &&
      claims::pid_dies_with_session(row->second.harness) && pid->second.first >= 2 &&
      pid->second.first <= 2147483647U && kill(static_cast<pid_t>(pid->second.first), 0) == 0) {
    // The pid alone may have been reused, so the start time must match as well. If it cannot be
    // read, the running process is accepted.
    auto start = process_proof::process_start_time(pid->second.first);
    // Start times jitter on Linux: the shared tolerance tells the same process from a reuse.
    if (!start || process_proof::same_start_time(pid->second.second, *start)) return "registry-session-live";
  }
  auto served = idx.served_by_session.find(session);
  if (served != idx.served_by_session.end() && served->second.first && served->second.second) {
    auto at = time_text::rfc3339_like_to_secs(*served->second.second);
    std::uint64_t now = time_text::now_epoch_secs();
    // Testing now against the measured time first rejects times in the future and keeps the
    // unsigned subtraction from wrapping. Measured at 1000, "alive" counts at 1120 but not at 1121
    // or 999.
    if (at && now >= *at && now - *at <= kServedFreshSecs && *served->second.first == "alive")
      return "registry-served-live";
  }
  return std::nullopt;
}

bool row_verdict_live(const SessionRegistryIndex& idx, const std::string& session) {
  auto row = idx.row_by_session.find(session);
  if (row == idx.row_by_session.end() || !claims::pid_dies_with_session(row->second.harness)) return false;
  return row_verdict::jiv_verdict(row->second).kind == row_verdict::Kind::Live;
}

// The order runs from cheap to costly, and the probe is reached only when nothing local shows
// life. Once the deadline has passed, a session without local proof is called live, so running out
// of time cannot cost it its claim.
SessionLiveness session_liveness_answer(const ClaimRecord& rec, IndexCell& cell, AnswerCache& answers,
                                        std::optional<Clock::time_point> deadline) {
  auto subject = resolve_subject_session(rec, cell);
  if (!subject) return {SessionLiveness::Kind::Unresolved, {}};
  if (auto it = answers.find(*subject); it != answers.end()) return it->second;
  load_session_registry_index(cell);
  SessionLiveness answer;
  if (auto word = registry_session_live(*cell, *subject))
    answer = {SessionLiveness::Kind::Live, *word};
  else if (row_verdict_live(*cell, *subject))
    answer = {SessionLiveness::Kind::Live, "row-verdict-live"};
  else if (deadline && Clock::now() >= *deadline)
    answer = {SessionLiveness::Kind::Live, "reap-deadline-kept"};
  else
    answer = from_reachability(truth_reachability(*subject), cell->registry_read);
  // Unresolved and deadline answers are cached too, so further claims of the same session get the
  // same verdict from this witness.
  answers[*subject] = answer;
  return answer;
}

std::pair<SessionWitness, LastBasis> session_witness_primed_within(const std::vector<const ClaimRecord*>& records,
                                                                   std::optional<Clock::time_point> deadline) {
  SessionWitness w;
  w.deadline = deadline;
  if (records.empty()) return {w, w.last_basis};
  // Must come before the loops below, which dereference the loaded index.
  load_session_registry_index(*w.index);
  // Grouping by session means that one question serves several claims. Records without a subject
  // session drop out here and are answered as unresolved when judged.
  std::map<std::string, std::vector<const ClaimRecord*>> groups;
  for (const auto* r : records)
    if (auto s = resolve_subject_session(*r, *w.index)) groups[*s].push_back(r);
  std::vector<std::string> selected;
  for (const auto& [session, recs] : groups) {
    // Sessions proven live locally are skipped without being cached; the witness works that out
    // again when asked.
    if (registry_session_live(**w.index, session) || row_verdict_live(**w.index, session)) continue;
    // One record without a live process of its own is enough to have the whole session probed.
    bool all_vouched = true;
    for (const auto* r : recs) all_vouched = all_vouched && vouched(*r);
    if (all_vouched) continue;
    selected.push_back(session);
  }
  // With the deadline already past, the witness goes back unprimed and its later calls take the
  // deadline branch. A selected session that the probe leaves out also stays uncached and may be
  // asked about singly.
  if (selected.empty() || (deadline && Clock::now() >= *deadline)) return {w, w.last_basis};  // nothing is probed
  // One probe for every selected session, sized to the time left.
  for (const auto& [session, reach] : ask_truth(selected, deadline)) {
    (*w.answers)[session] = from_reachability(reach, (*w.index)->registry_read);
  }
  return {w, w.last_basis};
}

// The pointers refer to the caller's records and are used only during this call; the witness does
// not keep them.
std::pair<SessionWitness, LastBasis> session_witness_primed_for(const std::vector<ClaimRecord>& records) {
  std::vector<const ClaimRecord*> refs;
  refs.reserve(records.size());
  for (const auto& r : records) refs.push_back(&r);
  return session_witness_primed_within(refs, std::nullopt);
}

// Bundles the two questions that claim classification asks of the registry: a session witness
// primed for a batch of records, and a verified pid for a single record.
claims::Evidence registry_evidence() {
  claims::Evidence e;
  e.witness_for = [](const std::vector<ClaimRecord>& records) -> claims::SessionWitness {
    return session_witness_primed_for(records).first;
  };
  // Reads the registry afresh on each call instead of using a witness's index. A missing home, an
  // empty session id or an unreadable registry gives none, as does a session without a row that
  // has both pid and start time.
  e.registry_pid = [](const ClaimRecord& rec) -> std::optional<std::int32_t> {
    auto home = paths::AgentsHome::from_env_opt();
    if (!home || !nonempty(rec.session_id)) return std::nullopt;
    auto reg = state::load_registry(home->path() / "registry.json");
    if (!reg) return std::nullopt;
    for (const auto& row : reg->agents) {
      if (row.harness_session_id != rec.session_id || !row.pid || !row.pid_start_time) continue;
      // Only the first such row is tried.
      if (*row.pid <= 2147483647U && process_proof::pid_is_ours(*row.pid, row.pid_start_time))
        return static_cast<std::int32_t>(*row.pid);
      return std::nullopt;
    }
    return std::nullopt;
  };
  return e;
}

// Builds new evidence for each call, so no cached session answer carries over from one status
// question to the next.
std::pair<claims::ClaimState, std::string> status_verdict(const ClaimRecord& rec) {
  return claims_classify::status_verdict_with(rec, registry_evidence());
}

}  // namespace jiv::claim_verbs
