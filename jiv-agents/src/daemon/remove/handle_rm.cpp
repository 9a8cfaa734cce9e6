/*
 * Removes one agent: its harness session, its pane or worker process, its registry row and, where
 * one applies, its worktree. The handler resolves the row, ends what still runs, and deletes the
 * row only after those steps confirm or `force` lets it pass them. A refusal along the way
 * restores the captured Codex index entry and withdraws the tombstone. Once the row is gone
 * nothing is undone, and later trouble is reported in the answer instead. The outside effects go
 * through RmOps, so the sequence can run with other implementations.
 */
#include "daemon/remove/handle_rm.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "daemon/blocking/blocking_bound.h"
#include "daemon/context/registry_access.h"
#include "daemon/probes/claims_release.h"
#include "daemon/probes/codex_thread_end.h"
#include "daemon/probes/host_probes.h"
#include "daemon/probes/lifecycle_entry.h"
#include "daemon/probes/stop_rules.h"
#include "daemon/remove/rm_codex_rollback.h"
#include "daemon/remove/rm_row.h"
#include "gc/native/gc_native.h"
#include "journal/events/events.h"
#include "journal/events/events_limits.h"
#include "registry/cleanup/worktree_reapable.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"
#include "resume/pane_stop/pane_stop.h"

namespace jiv::daemon {

namespace fs = std::filesystem;
using protocol::ErrorCode;
using protocol::Response;
using receipt::CascadeOutcome;
using Kind = receipt::CascadeOutcome::Kind;

namespace {

// A missing key or a value of another type reads as false, so the string "true" does not force a
// removal.
bool param_bool(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// How an outcome shows as (removed, reason) in the answer and the event.
Json removed_of(const CascadeOutcome& o) {
  // Null differs from false here: it means that removal was kept back or did not apply, not that
  // it was tried without effect.
  switch (o.kind) {
    case Kind::ConfirmedRemoved:
      return true;
    case Kind::ConfirmedAlreadyAbsent:
    case Kind::Failed:
      return false;
    case Kind::Kept:
    case Kind::NotApplicable:
      break;
  }
  return nullptr;
}

// A clean removal and a step that did not apply need no explanation and give null; the other
// outcomes pass on their detail.
Json reason_of(const CascadeOutcome& o) {
  if (o.kind == Kind::ConfirmedRemoved || o.kind == Kind::NotApplicable) return nullptr;
  return o.detail;
}

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

RmOps production_rm_ops() {
  RmOps ops;
  ops.roster = claude_roster::read_all_agents_union;
  ops.claude_rm = rm_teardown::run_claude_rm;
  ops.claude_stop = rm_teardown::claude_stop_confirmed;
  ops.pane_kill = pane_stop::run_mux_pane_kill;
  ops.pane_probe = run_mux_pane_probe;
  // The adapter reduces the teardown result to a pair: whether the thread was kept, and the label
  // shown in a refusal.
  ops.end_codex_thread = [](const Ctx& ctx, const state::RegistryEntry& row) {
    auto end = rm_teardown::end_codex_thread_confirmed(ctx, row);
    return std::pair<bool, std::string>(end.kept, end.label);
  };
  ops.drop_codex_thread = [](const Ctx& ctx, const std::string& name) { codex_thread_ops().remove(ctx, name); };
  ops.stop_pane_process = [](const state::RegistryEntry& row) {
    auto stop = pane_stop::stop_pane_process_confirmed(row);
    return std::pair<bool, std::string>(stop.confirmed, stop.detail);
  };
  ops.stop_worker = stop_worker_confirmed;
  ops.resolve = [](const Ctx& ctx, const std::string& name, const state::Registry& reg,
                   bool cross_project) -> Result<state::RegistryEntry, std::string> {
    auto row = lifecycle::entry_for_lifecycle(name, ctx.home.registry_json(), reg, cross_project, false);
    // An empty error string is the signal for "not found"; handle_rm_with turns it into
    // agent_not_found, and any other text into invalid_params.
    if (row) return row;
    // A token that matches nothing is not found; every other refusal is the resolver's own.
    if (row.error().rfind("no agent matching ", 0) == 0) return Err(std::string());
    return Err(row.error());
  };
  ops.release_claims = [](const Ctx& ctx, const state::RegistryEntry& row, Json& result) {
    release_stopped_claims_into(ctx.emitter, row.name, row.harness_session_id, row.cwd, "rm", result);
  };
  return ops;
}

Response handle_rm(const Ctx& ctx, const protocol::Request& req) {
  // Built once, on the first removal, and shared by the later ones.
  static const RmOps ops = production_rm_ops();
  return handle_rm_with(ctx, req, ops);
}

Response handle_rm_with(const Ctx& ctx, const protocol::Request& req, const RmOps& ops) {
  const Json empty = Json::object();
  // Parameters that are not an object are replaced by an empty one, so they end in the same
  // missing `name` error as an absent name.
  const Json& params = req.params.is_object() ? req.params : empty;
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return Response::err(req.id, ErrorCode::invalid_params, "missing `name`");
  const std::string requested = name_it->get<std::string>();
  const bool force = param_bool(params, "force");
  const bool cross_project = param_bool(params, "cross_project");
  const fs::path registry = ctx.home.registry_json();
  const fs::path home = ctx.home.path();

  auto loaded = load_registry_asserted(registry);
  if (!loaded) return registry_read_failed(req.id, loaded.error());
  auto resolved = ops.resolve(ctx, requested, *loaded, cross_project);
  if (!resolved) {
    if (resolved.error().empty())
      return Response::err(req.id, ErrorCode::agent_not_found, fmt::format("agent {} not found", requested));
    return Response::err(req.id, ErrorCode::invalid_params, resolved.error());
  }
  // This copy outlives the registry edits below, and `name` refers into it. The later steps work
  // from the row as it was resolved, including its status.
  const state::RegistryEntry row = std::move(*resolved);
  const std::string& name = row.name;
  const RemovalAuditContext audit = RemovalAuditContext::from_request(req, row);
  const std::string harness = state::effective_harness(row);
  const std::optional<std::string> row_id = gc_native::claude_row_id(row);

  // Evidence that the harness side is gone.
  std::optional<claude_roster::ClaudeAgentsSnapshot> snapshot;
  auto provably_absent = [&](const claude_roster::ClaudeAgentsSnapshot& s) {
    return gc_native::claude_row_provably_absent(&s, row_id);
  };
  bool gone = false;
  // Only claude rows have a roster to consult; for other harnesses the evidence can come only from
  // the pane probe below.
  if (harness == "claude") {
    snapshot = blocking_bound::off_executor(ops.roster);
    gone = gc_native::row_death_reason(row, *snapshot).has_value() || provably_absent(*snapshot);
  }
  // The pane is probed only if the roster has not already settled the question.
  if (!gone)
    gone = blocking_bound::off_executor([&] { return rm_teardown::pane_provably_absent(row.mux, ops.pane_probe); });

  // Every live status counts: a ready or busy background session is as alive as a live one.
  const bool live = state::is_live(row.status);
  const bool background = gc_native::stop_precedes_removal(row);
  // The stop's own result is ignored. The roster is read again afterwards, and only that second
  // reading can show the session as gone. A row that is already gone, or a forced removal, skips
  // this stop.
  if (live && !force && !gone && background) {
    if (auto key = rm_teardown::stop_key(row)) {
      (void)blocking_bound::off_executor([&] { return ops.claude_stop(*key); });
      snapshot = blocking_bound::off_executor(ops.roster);
      gone = gc_native::row_death_reason(row, *snapshot).has_value() || provably_absent(*snapshot);
    }
    if (!gone) {
      // A snapshot marked unknown does not count as read, so the refusal can tell "still listed"
      // from "could not be checked".
      bool read = snapshot && !snapshot->unknown;
      bool present = read && row_id && snapshot->find(*row_id);
      std::string warnings;
      if (snapshot)
        for (const auto& w : snapshot->warnings) warnings += (warnings.empty() ? "" : "; ") + w;
      return Response::err(req.id, ErrorCode::busy,
                           rm_teardown::live_row_refusal(name, row_id.value_or("(no harness row id)"), !row_id, read,
                                                         present, warnings));
    }
  }

  // A thread that did not confirm its end blocks the removal unless forced; with force, the
  // daemon's own entry for it is dropped as well. This runs before the capture below, so undo does
  // not cover it.
  if (is_codex_thread_entry(row)) {
    auto [kept, label] = ops.end_codex_thread(ctx, row);
    if (kept) {
      if (!force)
        return Response::err(req.id, ErrorCode::busy,
                             fmt::format("agent {}: the codex thread did not confirm teardown ({}); the registry row "
                                         "and the codex index entry are kept",
                                         name, label));
      ops.drop_codex_thread(ctx, name);
    }
  }

  // From here a refusal puts back what this removal took from other stores.
  auto capture = rm_codex_rollback::CodexIndexCapture::before_cascade(row);
  // Empty until the tombstone is stamped, so an undo before that point only restores the index
  // capture.
  std::optional<rm_teardown::StampedTombstone> tombstone;
  auto undo = [&] {
    capture.restore();
    if (tombstone) rm_teardown::withdraw_tombstone(home, *tombstone);
  };

  CascadeOutcome harness_out = blocking_bound::off_executor([&] {
    return gc_native::cascade_harness_session_result_with(row, snapshot ? &*snapshot : nullptr, ops.roster,
                                                          ops.claude_rm);
  });
  // Only a failed outcome refuses. A kept or inapplicable one goes on and shows up in the answer.
  if (harness_out.kind == Kind::Failed && !force) {
    undo();
    return Response::err(req.id, ErrorCode::internal,
                         fmt::format("agent {}: harness removal failed: {}", name, harness_out.detail));
  }

  // The pane refusals below carry this text, so the caller learns that the harness row is already
  // gone although the registry row stays.
  std::string prefix;
  if (harness_out.kind == Kind::ConfirmedRemoved)
    prefix = fmt::format("{} harness row {} removed; ", harness, row_id.value_or("unknown"));
  else if (harness_out.kind == Kind::ConfirmedAlreadyAbsent)
    prefix = "harness row already absent; ";
  CascadeOutcome pane_out{Kind::NotApplicable, {}};
  Json pane_reason = nullptr;
  const bool pane_substrate = row.substrate && *row.substrate == "pane";
  // The pane substrate takes precedence: a row that also has a mux pane goes through the confirmed
  // process stop and not through the pane kill.
  if (pane_substrate) {
    auto [confirmed, detail] = blocking_bound::off_executor([&] { return ops.stop_pane_process(row); });
    if (confirmed) {
      pane_out = {Kind::ConfirmedRemoved, {}};
      // Set directly because reason_of gives null for a confirmed removal, which would lose the
      // detail of how the stop was confirmed.
      pane_reason = detail;
    } else {
      pane_out = {Kind::Failed, detail};
      pane_reason = detail;
      if (!force) {
        undo();
        return Response::err(
            req.id, ErrorCode::internal,
            fmt::format("agent {}: {}registry retained; the pane stop did not confirm: {}", name, prefix, detail));
      }
    }
  } else if (row.mux) {
    auto killed = blocking_bound::off_executor([&] { return ops.pane_kill(row.mux->session, row.mux->pane_id); });
    if (!killed) {
      pane_out = {Kind::Failed, killed.error()};
      if (!force) {
        undo();
        return Response::err(req.id, ErrorCode::internal,
                             fmt::format("agent {}: {}registry retained; mux pane {}:{} removal failed: {}", name,
                                         prefix, row.mux->session, row.mux->pane_id, killed.error()));
      }
    } else {
      // The kill has three results: an error is a failure, true means the pane was removed, and
      // false means there was none left to remove.
      pane_out = *killed ? CascadeOutcome{Kind::ConfirmedRemoved, {}}
                         : CascadeOutcome{Kind::ConfirmedAlreadyAbsent, "mux pane already absent"};
    }
    pane_reason = reason_of(pane_out);
  }

  // A pane row's host is its pane: the pane stop above is what proves its process
  // gone, and the row carries no short id a worker socket could be found by. A
  // keeper behind the pane is still asked to end. A forced removal past a pane
  // stop that did not confirm is refused here, since its process may still run.
  auto worker_stopped = [&] {
    if (!pane_substrate) return ops.stop_worker(ctx, row);
    return pane_out.kind == Kind::ConfirmedRemoved && (!keeper_thread_sock(row) || ops.stop_worker(ctx, row));
  };
  // Unlike the checks above, this one has no `force` exception: a row that was live when resolved
  // is not deleted until its worker has stopped.
  if (live && !worker_stopped()) {
    undo();
    return Response::err(
        req.id, ErrorCode::internal,
        fmt::format("agent {}: could not stop the worker before removing a live row; refusing to orphan a live PTY",
                    name));
  }

  // Stamped before the registry write, so the tombstone is in place by the time the row
  // disappears. From here undo withdraws it too.
  tombstone = rm_teardown::stamp_removed_session_tombstone(home, row);

  // The match runs inside the transaction against the rows held at that moment, not against the
  // copy loaded at the start, which may be out of date by now.
  const RemovalIdentity identity = RemovalIdentity::of(row);
  auto removed = [&] {
    // Lives until the transaction has returned; the lambda called in place sets that scope.
    gc_native::ScopedRetired retired(row, harness_out);
    return state::update_registry(registry,
                                  [&](state::Registry& reg) { return remove_by_identity(reg.agents, identity); });
  }();
  if (!removed) {
    undo();
    // Used only to map the error kind to a protocol code. Its text speaks of a failed read, so the
    // message is written anew.
    auto failed = registry_read_failed(req.id, removed.error());
    return Response::err(req.id, failed.error->code,
                         fmt::format("agent {}: removal did not persist: {}", name, removed.error().message()));
  }
  if (*removed == 0) {
    // Nothing left the registry: the tombstone and the index lines must not speak
    // of a removal (the same holds for several matches below).
    undo();
    return Response::err(req.id, ErrorCode::internal,
                         fmt::format("agent {}: resolved to a row the registry does not hold; nothing was removed. "
                                     "Re-read it with `jiv agents list --json` and rm by the exact `name` field.",
                                     name));
  }
  if (*removed > 1) {
    undo();
    return Response::err(req.id, ErrorCode::internal,
                         fmt::format("agent {}: identity matched {} rows, expected exactly 1; nothing was removed and "
                                     "the registry may need manual repair",
                                     name, *removed));
  }

  // The row is gone from here on, so the remaining steps no longer refuse or undo.
  rm_teardown::cleanup_lead_manifest(row);
  // Determined before the worktree is taken, since the directory may not exist afterwards.
  const bool linked = worktree_reapable::is_linked_worktree(row.cwd);
  auto wt = blocking_bound::off_executor([&] { return rm_teardown::take_worktree(linked, row); });
  // A value from the audit context outranks what was found here.
  const bool touched = audit.worktree_touched.value_or(linked);
  std::string wt_outcome = "not-touched";
  Json reclaimed = audit.reclaimed_bytes ? Json(*audit.reclaimed_bytes) : Json(uint64_t{0});
  if (touched) {
    std::error_code ec;
    bool still = !row.cwd.empty() && fs::exists(row.cwd, ec);
    // The outcome is judged by whether the directory still exists, not by what the worktree step
    // reported.
    wt_outcome = still ? "kept" : "removed";
    if (!audit.reclaimed_bytes)
      reclaimed = still ? Json(uint64_t{0}) : (wt.reclaimed_bytes ? Json(*wt.reclaimed_bytes) : Json(nullptr));
  }

  Json data = Json::object();
  data["name"] = name;
  data["registry_changed"] = true;
  data["harness"] = harness;
  data["harness_session_id"] = opt(row.harness_session_id);
  data["actor"] = audit.actor;
  data["reason"] = audit.reason;
  data["request_id"] = audit.request_id;
  data["worktree_touched"] = touched;
  data["worktree_outcome"] = wt_outcome;
  data["reclaimed_bytes"] = reclaimed;
  data["harness_removed"] = removed_of(harness_out);
  data["pane_removed"] = removed_of(pane_out);
  // Measured because an oversized event is replaced by another while the emit still succeeds;
  // comparing the size with the limit is how that case is noticed.
  const size_t size = json_text::compact_dumps(data, false).size();
  Json event_reason = nullptr;
  auto emitted = events::EventEmitter(ctx.emitter.journal, ctx.emitter.source).emit("agent_removed", data);
  // A lost event does not fail the removal, which has already happened; it appears as
  // event_written false with this reason.
  if (!emitted)
    event_reason = emitted.error().message();
  else if (size > events_limits::max_data_bytes())
    event_reason = fmt::format("agent_removed event replaced by event_payload_too_large ({} bytes)", size);

  Json result = Json::object();
  result["removed"] = true;
  result["registry_removed"] = true;
  result["registry_changed"] = true;
  result["harness"] = harness;
  result["harness_row_id"] = opt(row_id);
  result["harness_session_id"] = opt(row.harness_session_id);
  result["harness_removed"] = removed_of(harness_out);
  result["harness_reason"] = reason_of(harness_out);
  result["pane_session"] = row.mux ? Json(row.mux->session) : Json(nullptr);
  result["pane_id"] = row.mux ? Json(row.mux->pane_id) : Json(nullptr);
  result["pane_removed"] = removed_of(pane_out);
  result["pane_reason"] = pane_reason;
  result["worktree_receipt"] = opt(wt.receipt);
  result["actor"] = audit.actor;
  result["reason"] = audit.reason;
  result["request_id"] = audit.request_id;
  result["worktree_touched"] = touched;
  result["worktree_outcome"] = wt_outcome;
  result["reclaimed_bytes"] = reclaimed;
  result["event_written"] = event_reason.is_null();
  result["event_reason"] = event_reason;
  result["tombstone_written"] = true;
  result["tombstone_reason"] = nullptr;
  // Taken from the status the row had when it was resolved.
  result["was_orphaned"] = row.status == state::AgentStatus::Orphaned;
  // Claims are released last, once the row is gone, and the call receives the result to add to, so
  // it must come before the result is moved into the response.
  ops.release_claims(ctx, row, result);
  return Response::ok(req.id, std::move(result));
}

}  // namespace jiv::daemon
