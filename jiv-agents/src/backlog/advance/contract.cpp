/*
 * Starts the reconcile step for nodes that depend on a blocker by contract. for_blocker walks the
 * graph and sends each matching row through dependent_step, which ends in a skip, a pending
 * sentinel claim or a dispatch. The sentinel marks a node whose manifest was not there yet;
 * queue_pending hands such a node to a child process, and fire_pending dispatches it without
 * looking at the manifest. Both paths meet in dispatch, which takes a claim, launches, and gives
 * the claim back if the launch fails. Outcomes are returned as results and also written to the
 * event journal, so callers need not log them again.
 */
#include "backlog/advance/contract.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/dispatch/spawn.h"
#include "backlog/triage/project_root.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "os/safe_read/safe_read.h"

extern char** environ;

namespace jiv::backlog::advance_contract {

namespace fs = std::filesystem;
using advance::AdvanceResult;

namespace {

// A manifest says one thing, whether the dependent is reconciled; more is no manifest.
constexpr std::size_t kManifestCap = safe_read::kMiB;
// Six hours, the time a sentinel may wait for its manifest before the claim lapses.
constexpr std::int64_t kPendingTtlMs = 21'600'000;
// Three minutes, much shorter than the sentinel, as it guards a single launch.
constexpr std::int64_t kDispatchTtlMs = 180'000;

std::string text_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A suspect claim still counts as pending, so doubt about its holder does not drop the node's
// reconcile.
bool pending_live(const std::string& node_id) {
  auto state = claims::status("reconcile:" + node_id, std::nullopt).first;
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

// Without a walker key there is nothing to look up, and the answer is no. A suspect walker counts
// as holding.
bool walker_holds() {
  auto key = advance::walker_key();
  if (!key) return false;
  auto state = claims::status(*key, std::nullopt).first;
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Only a JSON true under the key counts. An unreadable, oversized or malformed manifest reads as
// not reconciled, so the dependent goes on to dispatch instead of being skipped.
bool reconciled(const fs::path& manifest) {
  auto text = safe_read::read_regular(manifest, kManifestCap);
  if (!text) return false;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("reconciled");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// The checks run from cheapest to final: a root must be found, then the manifest must exist, then
// it must not be marked reconciled. Only a row that passes all three is dispatched.
AdvanceResult dependent_step(const Json& row, const std::optional<fs::path>& events) {
  const std::string id = text_or_empty(row, "id");
  const Json* project = member(row, "project");
  std::optional<std::string> root;
  if (project && project->is_string()) root = triage::project_root_from_settings(project->get<std::string>());
  // The project's mapped root wins; the row's own cwd is used only when there is no mapping, and
  // an empty cwd counts as none.
  if (!root) {
    std::string cwd = text_or_empty(row, "cwd");
    if (!cwd.empty()) root = cwd;
  }
  if (!root) return result(id, "unmapped-project", std::nullopt, events);
  const fs::path manifest = manifest_path(*root, id);
  std::error_code ec;
  const auto st = fs::status(manifest, ec);
  // An error from the status call is treated like an absent manifest, so the node is parked rather
  // than dispatched on a guess.
  if (ec || st.type() == fs::file_type::not_found) {
    claims::AcquireOpts o;
    o.ttl_ms = kPendingTtlMs;
    o.reason = "reconcile pending: " + id + " manifest not yet written";
    // The holder name is built from the node id alone, with no process id, so that fire_pending
    // can release the claim from another process.
    auto outcome = claims::acquire_with_session_witness("reconcile:" + id, "reconcile-pending:" + id, o, nullptr);
    // Only a store error is told apart. A sentinel already held by someone else means the node is
    // already parked, which gives the same pending result.
    if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
      return result(id, "sentinel-error", e->message, events);
    return result(id, "reconcile-pending", std::string("manifest not yet written"), events);
  }
  if (reconciled(manifest)) return result(id, "already-reconciled", std::nullopt, events);
  return dispatch(row, *root, manifest, events);
}

// The failure a launch ended in; a guard's refusal is a failure with its reason.
advance::SpawnFailure failure_of(advance_dispatch::SpawnOutcome outcome) {
  if (auto* f = std::get_if<advance::SpawnFailure>(&outcome)) return std::move(*f);
  advance::SpawnFailure f;
  // std::get throws if the outcome is neither a failure nor a refusal, so a new kind of outcome
  // needs its own branch here.
  f.message = std::get<advance_dispatch::Refusal>(outcome).reason;
  return f;
}

// Unset optionals become JSON null, so the receipt has the same keys for every outcome.
Json fire_receipt(const AdvanceResult& r) {
  Json notes = Json::array();
  for (const auto& n : r.notes) notes.push_back(n);
  return Json{{"decision", r.decision}, {"reason", opt(r.reason)}, {"node_id", opt(r.node_id)},
              {"short_id", opt(r.short_id)}, {"detail", opt(r.detail)}, {"notes", notes}};
}

}  // namespace

fs::path manifest_path(const fs::path& root, const std::string& node_id) {
  return root / ".jiv" / ("stub-manifest-" + node_id + ".json");
}

// Writes the skip event and builds the matching result in one place, so the two cannot disagree.
// Calling it has a side effect: use it once per outcome.
AdvanceResult result(const std::string& node_id, const std::string& reason, const std::optional<std::string>& detail,
                     const std::optional<fs::path>& events_path) {
  advance::advance_emit("advance_skipped",
                        Json{{"node_id", node_id}, {"kind", "reconcile"}, {"reason", reason}, {"detail", opt(detail)}},
                        events_path);
  AdvanceResult r = AdvanceResult::make("skipped", "advance_skipped", reason, node_id);
  r.detail = detail;
  return r;
}

// Yields an empty list, with no event, when auto-continue is off or a walker holds its claim. An
// unreadable graph gives one result under the blocker's id, since no dependent is known yet.
std::vector<AdvanceResult> for_blocker(const std::string& blocker_id) {
  if (!advance::auto_continue_resolve(std::nullopt).first) return {};
  if (walker_holds()) return {};
  const auto events = advance::advance_events_path(std::nullopt);
  auto rows = graph_store::read_rows_strict(settings::graph_path());
  if (!rows) return {result(blocker_id, "dependents-error", rows.error().message(), events)};
  std::vector<AdvanceResult> out;
  for (const auto& row : *rows) {
    if (!row.is_object() || text_or_empty(row, "dep") != "contract") continue;
    const Json* blocked = member(row, "blocked_by");
    if (!blocked || !blocked->is_array()) continue;
    // The flag lets a row that lists the blocker twice be handled once.
    bool names = false;
    for (const auto& b : *blocked)
      if (b.is_string() && b.get_ref<const std::string&>() == blocker_id) names = true;
    if (names) out.push_back(dependent_step(row, events));
  }
  return out;
}

// The guard runs before the claim, so a blocked node leaves no claim behind. From the claim on,
// each failure returned below first passes the release.
AdvanceResult dispatch(const Json& row, const fs::path& root, const fs::path& manifest,
                       const std::optional<fs::path>& events) {
  const std::string id = text_or_empty(row, "id");
  const std::string root_text = text::utf8_lossy(root.string());
  if (auto reason = advance::node_dispatch_block_reason(id, fs::path(root_text), std::nullopt, std::nullopt, events))
    return result(id, *reason, std::nullopt, events);
  const std::string key = "dispatch:" + id;
  // The process id makes the holder differ between processes, so two of them racing for one node
  // do not both own its claim.
  const std::string holder = "reconcile:" + std::to_string(::getpid());
  claims::AcquireOpts o;
  o.ttl_ms = kDispatchTtlMs;
  o.reason = "reconcile dispatch for " + id;
  auto outcome = claims::acquire_with_session_witness(key, holder, o, nullptr);
  if (std::holds_alternative<claims::HeldByOther>(outcome.value)) return result(id, "already-claimed", std::nullopt, events);
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
    return result(id, "claim-error", e->message, events);

  std::optional<advance::SpawnFailure> failure;
  auto spawn = advance_dispatch::resolve_reconcile_spawn(row, root_text, text::utf8_lossy(manifest.string()));
  if (!spawn) {
    failure.emplace();
    failure->message = spawn.error();
  } else {
    // The launch is told the key and holder of the claim taken above. On success this function
    // does not release it.
    auto launched = advance_dispatch::launch_resolved(id, row, std::move(*spawn), std::pair{key, holder},
                                                      "reconcile_dispatch", std::string("rd"), events);
    if (launched) {
      const Json& receipt = launched->record;
      const Json* notes = member(receipt, "notes");
      // The plural key is preferred and the single note is the fallback. Either goes into the
      // event as it stands, but only strings inside an array reach the result's notes.
      if (!notes) notes = member(receipt, "note");
      const Json* agent = member(receipt, "agent_name");
      advance::advance_emit("advance_dispatched",
                            Json{{"node_id", id},
                                 {"short_id", launched->short_id},
                                 {"kind", "reconcile"},
                                 {"agent_name", agent ? *agent : Json(nullptr)},
                                 {"notes", notes ? *notes : Json(nullptr)}},
                            events);
      AdvanceResult r = AdvanceResult::make("dispatched", "advance_dispatched", std::nullopt, id);
      r.short_id = launched->short_id;
      if (notes && notes->is_array())
        for (const auto& n : *notes)
          if (n.is_string()) r.notes.push_back(n.get<std::string>());
      return r;
    }
    failure = failure_of(std::move(launched).error());
  }
  // Released before the failure is sorted, so that all the returns below leave the node free for
  // another attempt.
  advance::safe_release(key, holder);
  // Losing to another launch is no failure of this node. It is reported like a held claim, which
  // fire_pending takes as reason to drop the sentinel.
  if (std::holds_alternative<advance::RetryClaimed>(failure->retry) ||
      failure->cls == advance::SpawnFailure::Class::duplicate)
    return result(id, "already-claimed", std::nullopt, events);
  // A refusal by the gate is a skip that carries the gate's own exit code, not a failed launch.
  if (auto g = advance::gate_refusal(*failure)) {
    AdvanceResult r = result(id, g->kind, g->detail, events);
    r.exit_code = g->exit_code;
    return r;
  }
  advance::advance_emit("advance_failed", Json{{"node_id", id}, {"kind", "reconcile"}, {"error", failure->detail}},
                        events);
  AdvanceResult r = AdvanceResult::make("failed", "advance_failed", std::string("spawn-failed"), id);
  // A spawn that could not be resolved has only its message filled in above, so the message stands
  // in for an empty detail.
  r.detail = failure->detail.empty() ? failure->message : failure->detail;
  return r;
}

// An empty optional means no sentinel is live and nothing was started; an error means the child
// could not be started or fed. The work itself happens in the child, so the caller does not wait
// for a launch.
Result<std::optional<Json>, std::string> queue_pending(const std::string& node_id, const std::string& root) {
  if (!pending_live(node_id)) return std::optional<Json>{};
  auto program = advance::own_program();
  if (!program) return Err(std::string("cannot find the running executable"));
  int fds[2];
  // Close-on-exec keeps the child from inheriting the write end. Were it left open there, the
  // child would never see the end of its own input. The copy made on descriptor 0 does not carry
  // the flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::string("cannot start the pending reconcile child: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string argv0 = *program;
  std::vector<std::string> words{argv0, "backlog", "advance", "--stdin"};
  std::vector<char*> argv;
  // argv borrows the buffers of words, so words must not change or go away before the spawn call.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv0.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(fds[1]);
    return Err(std::string("cannot start the pending reconcile child: ") + std::strerror(rc));
  }
  const std::string request = json_text::compact_dumps(
      Json{{"op", "fire-pending-now"}, {"node_id", node_id}, {"root", root}}, false);
  std::size_t written = 0;
  int write_error = 0;
  // A pipe may take only part of the request, so the loop goes on from the bytes already written.
  // An interrupted write is retried, and a write of zero bytes is turned into EIO so the loop
  // cannot spin.
  while (written < request.size()) {
    ssize_t n = ::write(fds[1], request.data() + written, request.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  if (write_error) {
    // A child with half a request must not act on it.
    ::kill(pid, SIGKILL);
    int status = 0;
    // The killed child is reaped here, retrying on interruption, so that it does not stay a
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(std::string("cannot write the pending reconcile request: ") + std::strerror(write_error));
  }
  // The child outlives this door; the waiter only reaps it while the door still runs.
  try {
    // The pid is captured by value because the detached thread outlives this call's locals.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child holds its whole request; unreaped, it is the init process's once this door exits.
  }
  // Scheduled means only that the child has its whole request; how the dispatch ended is not known
  // here.
  return std::optional<Json>(Json{{"decision", "scheduled"}, {"node_id", node_id}, {"pid", static_cast<std::int64_t>(pid)}});
}

// Returns nothing when the sentinel has lapsed or been released, so a late or repeated request
// does not dispatch again.
std::optional<Json> fire_pending(const std::string& node_id, const fs::path& root) {
  if (!pending_live(node_id)) return std::nullopt;
  auto rows = graph_store::read_rows_strict(settings::graph_path());
  std::optional<Json> row;
  if (rows)
    for (const auto& r : *rows)
      if (r.is_object() && member(r, "id") && *member(r, "id") == node_id) {
        row = r;
        break;
      }
  // An unreadable graph or a node no longer in it still gets a dispatch, from a minimal row built
  // out of the id and the given root.
  if (!row) row = Json{{"id", node_id}, {"cwd", text::utf8_lossy(root.string())}, {"dispatch_verb", "/target"}};
  const auto events = advance::advance_events_path(root);
  AdvanceResult r = dispatch(*row, root, manifest_path(root, node_id), events);
  // The sentinel is dropped once the node is launched or someone else has it. After any other
  // outcome it stays until its lifetime ends, so a later call can try again.
  if (r.decision == "dispatched" || r.reason == "already-claimed")
    advance::safe_release("reconcile:" + node_id, "reconcile-pending:" + node_id);
  return fire_receipt(r);
}

}  // namespace jiv::backlog::advance_contract
