/*
 * Decides whether a registry row's session may be resumed, and holds its graph nodes while that
 * happens. The node gate reads the graph once, picks the session's unfinished nodes, asks who
 * holds each of them and each node sharing a pull request with them, and only then takes a claim
 * on each of its own. Holders come from the claim store first and from registry rows plus a
 * reachability probe second. What cannot be read is refused with a line on stderr, not taken as
 * free. Codes are 17 for node holders, 19 for a pause and 13 for a working directory. The
 * reservation in a passed verdict has to come back through release_revival_claims in the same
 * process.
 */
#include "resume/routes/resume_gate.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>
#include <variant>

#include "base/text/text.h"
#include "board/prs/node_binding.h"
#include "board/prs/node_prs.h"
#include "claims/store/claims.h"
#include "claims/store/lease.h"
#include "client/verbs/client_verbs.h"
#include "client/verbs/py_text.h"
#include "evidence/truth_probe/truth_probe.h"
#include "fleet/incident/fleet_incident.h"
#include "gc/sweep/graph_rows.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "registry/identity/identity.h"

namespace jiv::resume_gate {
namespace fs = std::filesystem;
using client_verbs::py_repr_str;

namespace {

// Fifteen minutes: the lifetime requested for a node reservation, so one that is never given back
// is not meant to stand for good.
constexpr std::int64_t kReserveTtlMs = 900'000;

// "session:x:abc" gives "x:abc", since only the first colon splits, and "p1" comes back whole. The
// result is a view into the argument and must not outlive it.
std::string_view after_colon(std::string_view holder) {
  auto c = holder.find(':');
  return c == std::string_view::npos ? holder : holder.substr(c + 1);
}

// A non-object, a missing key and a value that is not a string all give nothing, so callers need
// no type checks of their own. An empty string is still a value.
std::optional<std::string> text_of(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both sides of a session comparison must pass through here, or two spellings of one id that the
// key brings together would count as different sessions.
std::string work_key(std::string_view id) { return graph_store::work_state_key(text::trim(id)); }

// The rows that are not terminal and carry an "execute" entry of the session.
std::vector<const Json*> session_nodes(const std::vector<Json>& rows, const std::string& session_id) {
  // The pointers lead into rows, so the caller must keep that vector alive and unchanged while it
  // uses them.
  std::vector<const Json*> out;
  for (const auto& row : rows) {
    if (!row.is_object() || org_board::is_terminal(row)) continue;
    auto sessions = row.find("sessions");
    if (sessions == row.end() || !sessions->is_array()) continue;
    for (const auto& s : *sessions) {
      auto phase = text_of(s, "phase"), sid = text_of(s, "session_id");
      // Letter case is ignored for both, and an end time is not looked at: an execute entry that
      // has ended still ties the node to the session.
      if (phase && sid && identity::ascii_iequals(*phase, "execute") && identity::ascii_iequals(*sid, session_id)) {
        out.push_back(&row);
        // One match is enough; a second push would put the same node through the checks and the
        // reservation twice.
        break;
      }
    }
  }
  return out;
}

// Unlike session_nodes, this counts just the entries that are still open, because it looks for
// sessions at work on the node now. The ids are stored as work keys so that registry ids can be
// looked up in the set.
std::set<std::string> open_do_sessions(const std::vector<Json>& rows, const std::string& node) {
  std::set<std::string> keys;
  for (const auto& row : rows) {
    // A row that is not an object has no id text and is dropped here too, so the find below runs
    // on objects only.
    if (text_of(row, "id") != node) continue;
    auto sessions = row.find("sessions");
    if (sessions == row.end() || !sessions->is_array()) continue;
    for (const auto& s : *sessions)
      if (graph_store::is_open_phase_row(s, "execute"))
        if (auto sid = text_of(s, "session_id")) keys.insert(work_key(*sid));
  }
  return keys;
}

// Who holds `key` live: a line, nothing, or why the holders cannot be read.
struct Unread {
  // Ends up in the parentheses of the refusal that unreadable_holders prints.
  std::string why;
};
// The search runs from the firmest evidence to the weakest: a live or suspect claim answers at
// once, then registry rows that point at the node become candidates, and a probe decides which of
// those still counts. An error in the first two steps gives Unread, which the gate must not treat
// as a free node.
std::variant<std::optional<std::string>, Unread> holder_line(const paths::AgentsHome& home,
                                                             const std::vector<Json>& graph_rows,
                                                             const std::string& session_id, const std::string& key) {
  auto [state, record] = claims::status(key, std::nullopt);
  // A suspect claim counts as held, because its owner may still be writing.
  if ((state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) && record) {
    if (record->holder.empty()) return std::optional<std::string>();
    return std::optional<std::string>(record->holder);
  }
  // Without a record there is no holder to name, yet the node may well be held. A corrupted claim
  // that still has its record goes on to the registry search.
  if (state == claims::ClaimState::Corrupted && !record) return Unread{"claim " + key + " unreadable"};
  // Registry rows are matched by node, so any other kind of key ends with its claim. The 5 below
  // is the length of "node:".
  if (key.rfind("node:", 0) != 0) return std::optional<std::string>();
  std::string node = key.substr(5);
  auto entries = client_verbs::load_registry_entries(home.path() / "registry.json");
  if (!entries) return Unread{"registry read failed: " + entries.error().message()};
  auto open = open_do_sessions(graph_rows, node);
  std::string self = work_key(session_id);
  struct Candidate {
    std::string name, handle;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : *entries) {
    auto hsid = text_of(e, "harness_session_id");
    std::optional<std::string> k;
    if (hsid) k = work_key(*hsid);
    // The session's own row would otherwise block its own resume. An empty own key matches no row
    // as self.
    bool is_self = k && !self.empty() && *k == self;
    // Either link is enough: the row names the node itself, or its session has an open execute
    // entry there. A row with no node field is therefore still found through the graph.
    bool matches = text_of(e, "node") == node || (k && open.count(*k));
    if (!matches || is_self) continue;
    std::string name = text_of(e, "name").value_or("");
    // A row without a session id is probed under its name.
    candidates.push_back({name, hsid ? *hsid : name});
  }
  if (candidates.empty()) return std::optional<std::string>();
  std::vector<std::string> handles;
  for (const auto& c : candidates) handles.push_back(c.handle);
  // All handles go into one call, so the number of candidates does not multiply the probes made
  // from here.
  auto answer = truth_probe::family1_truth_probe_many_measured_within(handles, std::nullopt);
  // Candidates keep registry order, so the first one that is reachable or warming is the one
  // named. A handle the probe gave no answer for is passed over.
  for (const auto& c : candidates) {
    auto it = answer.truth.find(c.handle);
    if (it == answer.truth.end()) continue;
    if (it->second.reachability == std::optional<std::string>("reachable")) return std::optional<std::string>(c.name);
    // Warming means the answer is not settled yet, so it is reported as a holder and the gate
    // refuses. The suffix tells the user that a retry may end differently.
    if (it->second.state == "warming") return std::optional<std::string>(c.name + " (truth warming; retry)");
  }
  return std::optional<std::string>();
}

// The advice at the end needs the bare handle, so a holder "session:other-9" is printed there as
// "other-9", while head keeps the full form.
int second_writer(const std::string& head, const std::string& name, const std::string& holder) {
  std::fprintf(stderr,
               "jiv agents resume: refused: %s. Resuming %s would put a second writer on that branch. Stop or hand off "
               "that holder first; read it with jiv agents truth %s.\n",
               head.c_str(), py_repr_str(name).c_str(), std::string(after_colon(holder)).c_str());
  return 17;
}

// The reservation is left empty, so a caller that has already taken keys must give them back
// before it refuses.
Verdict refusal(int code) { return {true, code, {}}; }

// Each release names the holder, so a key that has since passed to another holder stays with it.
void give_back(const Reservation& reserved) {
  for (const auto& key : reserved.keys) (void)claims::release(key, reserved.holder, std::nullopt, std::nullopt);
}

// The name stands plain: a quoted one before "'s" reads 'p1''s.
int unreadable_holders(const std::string& name, const std::string& why) {
  std::fprintf(stderr,
               "jiv agents resume: refused: the holders of %s's nodes cannot be read (%s); not opening a possible "
               "second writer.\n",
               name.c_str(), why.c_str());
  return 17;
}

}  // namespace

// The prefix ends at the first colon, which is where holder_is_self cuts, so a session recognises
// its own reservations.
std::string reserve_holder(std::string_view session_id) { return "target-session:" + std::string(session_id); }

bool holder_is_self(std::string_view holder, std::string_view session_id) {
  return identity::ascii_iequals(after_colon(holder), session_id);
}

// An unreadable holder comes out as nothing here, the same as a free key. The gate calls
// holder_line itself because it has to tell the two apart.
std::optional<std::string> refused_line(const paths::AgentsHome& home, const std::vector<Json>& graph_rows,
                                        const std::string& session_id, const std::string& key) {
  auto line = holder_line(home, graph_rows, session_id, key);
  if (auto* l = std::get_if<std::optional<std::string>>(&line)) return *l;
  return std::nullopt;
}

// Both check loops finish before the first claim is taken, so a refusal from them leaves nothing
// to undo. A holder that arrives after the checks is still caught, because acquiring the claim
// then fails.
Verdict gate_and_reserve(const paths::AgentsHome& home, const std::string& name, const std::string& session_id) {
  auto rows = gc_sweep::read_graph_rows(home);
  // An unreadable graph must not pass for one in which the session has no nodes, since that case
  // goes through without any check.
  if (!rows) return refusal(unreadable_holders(name, "graph unreadable: " + rows.error()));
  auto nodes = session_nodes(*rows, session_id);

  // Returns the refusal's code, or nothing when the key's holder is this session or none.
  auto check = [&](const std::string& node, const std::string& held,
                   std::optional<std::int64_t> pr) -> std::optional<int> {
    auto line = holder_line(home, *rows, session_id, "node:" + held);
    if (auto* u = std::get_if<Unread>(&line)) return unreadable_holders(name, u->why);
    const auto& holder = std::get<std::optional<std::string>>(line);
    if (!holder || holder_is_self(*holder, session_id)) return std::nullopt;
    // With PR 41 the head reads "node n1 (PR #41) is now held by session:other-9 on node n2":
    // first the session's own node, then the node where the holder was found.
    std::string prs = pr ? " (PR #" + std::to_string(*pr) + ")" : "";
    return second_writer("node " + node + prs + " is now held by " + *holder + " on node " + held, name, *holder);
  };

  // Gathered in full before the loops, so the pull request pass can skip nodes that the first pass
  // checks directly.
  std::set<std::string> own;
  for (const auto* n : nodes)
    if (auto id = text_of(*n, "id")) own.insert(*id);
  for (const auto* n : nodes) {
    auto id = text_of(*n, "id");
    if (!id) continue;
    if (auto code = check(*id, *id, org_board::prs::primary_pr(*n))) return refusal(*code);
  }
  // Two nodes bound to one pull request share its branch, so a holder of the other node is a
  // second writer too. The search covers all the graph's rows, not just this session's nodes.
  for (const auto* n : nodes) {
    auto id = text_of(*n, "id");
    if (!id) continue;
    for (const auto& ref : org_board::prs::node_pr_refs(*n))
      for (const auto& other : org_board::prs::nodes_binding_pr(*rows, ref.number)) {
        if (own.count(other)) continue;
        if (auto code = check(*id, other, ref.number)) return refusal(*code);
      }
  }

  Reservation taken{reserve_holder(session_id), {}};
  // This refers into taken, so it must not be used once taken is moved out at the return.
  const std::string& holder = taken.holder;
  for (const auto* n : nodes) {
    auto id = text_of(*n, "id");
    if (!id) continue;
    claims::AcquireOpts opts;
    opts.ttl_ms = kReserveTtlMs;
    opts.reason = "resume reserve";
    opts.pid = static_cast<std::int32_t>(::getpid());
    opts.identity = claims::Identity{};
    std::string key = "node:" + *id;
    // A reservation of this holder that stands is a running resume's: renewed here,
    // it stays that resume's, and this call's failure must not give it back.
    auto [state, standing] = claims::status(key, std::nullopt);
    // Read before the acquire, since afterwards the holder would be this one in either case. The
    // comparison is exact; a holder that differs only in letter case is dealt with further down.
    const bool renewing = standing && standing->holder == holder &&
                          (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect);
    auto out = claims::acquire_with_session_witness(key, holder, opts, nullptr);
    if (out.acquired()) {
      if (!renewing) taken.keys.push_back(key);
      continue;
    }
    auto* other = std::get_if<claims::HeldByOther>(&out.value);
    // The same session's reservation under other letter case already holds the node.
    if (other && holder_is_self(other->holder, session_id)) continue;
    // This comes before the refusal because a refused verdict carries no keys, and the caller
    // could not release them.
    give_back(taken);
    if (other)
      return refusal(second_writer("node " + *id + " was just claimed by " + other->holder, name, other->holder));
    const auto& err = std::get<claims::AcquireOutcome::Error>(out.value).message;
    std::fprintf(stderr,
                 "jiv agents resume: refused: reserve on node %s failed (%s); not opening a possible second writer.\n",
                 id->c_str(), err.c_str());
    return refusal(17);
  }
  return {false, 17, std::move(taken)};
}

// The subject gathers each id the row knows the session by, along with its node, territory and
// directory, so a halt aimed at any one of them can be matched.
Verdict pause_refusal_for_entry(const paths::AgentsHome& home, const std::string& name, const std::string& session_id,
                                const Json& row, const std::string& cwd) {
  fleet_incident::Subject subject;
  auto add = [&](const std::optional<std::string>& id) {
    if (!id || id->empty()) return;
    // A session "S" whose row gives "H9" under two keys yields S, H9: each id once, in the order
    // first seen.
    for (const auto& s : subject.session_ids)
      if (s == *id) return;
    subject.session_ids.push_back(*id);
  };
  add(session_id);
  for (const char* key : {"session_id", "harness_session_id", "codex_session_id", "claude_session_uuid",
                          "claude_session_id", "codex_thread_id"})
    add(text_of(row, key));
  subject.node = text_of(row, "node");
  subject.territory = text_of(row, "territory");
  subject.cwd = cwd;
  // Only halts on loops are asked about, so a stop that holds nothing but spawns does not refuse a
  // resume.
  auto verdict = fleet_incident::verdict_for_subject_at(home, "loops", subject);
  if (std::holds_alternative<fleet_incident::Clear>(verdict)) return {false, 19, {}};
  // A pause that cannot be read refuses like a real one, with the same code, as the session might
  // be halted.
  if (auto* u = std::get_if<fleet_incident::Unavailable>(&verdict)) {
    std::fprintf(stderr, "jiv agents resume: refused: cannot verify the loop pause for %s: %s\n", name.c_str(),
                 u->error.c_str());
    return refusal(19);
  }
  const auto& record = std::get<fleet_incident::Stopped>(verdict).record;
  // A record without a target is a stop of the whole machine, which the plain clear command
  // addresses.
  std::string scope = record.target ? *record.target : "machine";
  std::string command = "jiv agents incident clear --reason '<why>'";
  if (record.target) {
    auto colon = record.target->find(':');
    if (colon != std::string::npos) {
      std::string kind = record.target->substr(0, colon), rest = record.target->substr(colon + 1);
      // The target "session:H9" turns into "--session H9". Any other kind keeps the command
      // without a scope.
      if (kind == "territory" || kind == "session")
        command = "jiv agents incident clear --" + kind + " " + rest + " --reason '<why>'";
    }
  }
  std::fprintf(
      stderr,
      "jiv agents resume: refused: %s is paused by %s at generation %llu: %s. Clear the matching halt with %s.\n",
      name.c_str(), scope.c_str(), static_cast<unsigned long long>(record.generation), record.reason.c_str(),
      command.c_str());
  return refusal(19);
}

// No path is tested here; the caller must already have found the directory gone.
int gone_cwd_refusal(const std::string& cwd, const std::string& name) {
  std::fprintf(stderr,
               "jiv agents resume: cwd %s for %s is no longer reachable. Check whether the path is recoverable first "
               "(renamed worktree base, unmounted volume): the row is the resume handle. To re-drive the session "
               "under jiv from a live cwd, rm this row and `jiv agents adopt <id>` rebinds a fresh one; rm alone "
               "deletes the handle and the session binding with it. rm is for a path that is gone for good.\n",
               py_repr_str(cwd).c_str(), py_repr_str(name).c_str());
  return 13;
}

int missing_cwd_refusal(const std::string& name, const std::string& session_id) {
  // The session id decides the advice: without one the row can be removed at no loss, with one the
  // row is still the handle to a session.
  if (session_id.empty())
    std::fprintf(stderr,
                 "jiv agents resume: agent %s has no recorded cwd and no session id. The row holds nothing "
                 "resumable; rm it and re-spawn is the honest cleanup, and nothing is lost.\n",
                 py_repr_str(name).c_str());
  else
    std::fprintf(stderr,
                 "jiv agents resume: agent %s has no recorded cwd. the row is the resume handle and still carries "
                 "the session id: the harness itself can reach the session directly (e.g. claude --resume <id>). To "
                 "re-drive it under jiv, rm this row and `jiv agents adopt <id>` rebinds a fresh one with a live cwd "
                 "- that pair spends the recorded route bindings. rm alone just deletes the handle.\n",
                 py_repr_str(name).c_str());
  return 13;
}

void release_revival_claims(const std::string& session_id, const Reservation& reserved) {
  // The claim's holder contains this process's pid, so the call has to come from the process that
  // took it. An empty id skips just this claim; the node keys below are given back either way.
  if (!session_id.empty())
    (void)claim_store::release("session:" + session_id, "resume:" + std::to_string(::getpid()), std::nullopt,
                               std::nullopt);
  give_back(reserved);
}

}  // namespace jiv::resume_gate
