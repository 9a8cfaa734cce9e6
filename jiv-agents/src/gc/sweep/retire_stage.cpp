/*
 * Takes one registry row through the steps that must succeed before its retirement can be
 * committed. A receipt is built in memory and, in a live run, written before the process is
 * stopped; each later effect is appended to that same receipt, which is written again on a refusal
 * or at the end. The stop, the pane kill and the two surface effects arrive as callbacks, and the
 * first one that does not confirm ends the staging. The caller's staged map gains an entry on
 * success alone, in a dry run as well as in a live one.
 */
#include "gc/sweep/retire_stage.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "daemon/probes/host_probes.h"
#include "gc/claude_stop/claude_stop.h"
#include "gc/native/gc_native.h"
#include "gc/sweep/graph_view.h"
#include "home/paths/paths.h"
#include "registry/state/validate.h"
#include "resume/pane_stop/mux_pane.h"
#include "resume/pane_stop/pane_stop.h"

namespace jiv::gc_sweep {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

bool is_claude(const state::RegistryEntry& row) { return state::effective_harness(row) == "claude"; }

// An unset substrate equals no word, so a Claude row without one counts as a background session.
bool substrate_is(const state::RegistryEntry& row, std::string_view word) {
  return row.substrate && *row.substrate == word;
}

// A background Claude session: neither in a pane nor headless behind a worker.
bool background_claude(const state::RegistryEntry& row) {
  return is_claude(row) && !substrate_is(row, "pane") && !substrate_is(row, "headless");
}

RetireRefusal refusal(RetireRefusal::Kind kind, std::string text = {}) { return RetireRefusal{kind, std::move(text)}; }

// Only the node record whose sessions hold the row's id exactly is the receipt's:
// a near match would file another session's record.
std::optional<Json> node_record(const std::vector<Json>* nodes, const std::string& session_id) {
  // No list and no match give the same answer, and staging goes on without a node record.
  if (!nodes) return std::nullopt;
  for (const Json& node : *nodes) {
    if (!node.is_object()) continue;
    auto it = node.find("sessions");
    if (it == node.end() || !it->is_array()) continue;
    for (const Json& s : *it)
      if (s.is_string() && s.get_ref<const std::string&>() == session_id) return node;
  }
  return std::nullopt;
}

// The confirmed detail of a stop the callback decided.
std::optional<std::string> callback_stop_detail(const state::RegistryEntry& row) {
  if (background_claude(row)) {
    // The stop stays confirmed here; there is just no session to name, so the effect carries no
    // detail.
    if (!row.harness_session_id || row.harness_session_id->empty()) return std::nullopt;
    return fmt::format("claude session ended; session {}", *row.harness_session_id);
  }
  std::string detail = "worker socket stop ran";
  if (row.pid) detail += fmt::format("; pid {}", *row.pid);
  return detail;
}

// NotApplicable passes too, so a row without a mux member is not held back by that step.
bool effect_confirmed(const receipt::CascadeOutcome& out) {
  return out.kind != receipt::CascadeOutcome::Kind::Kept && out.kind != receipt::CascadeOutcome::Kind::Failed;
}

}  // namespace

MuxPaneStop mux_pane_kill_stop(const state::MuxRef& mux, const MuxKillFn& kill) {
  auto r = kill(mux.session, mux.pane_id);
  if (!r) return {fmt::format("mux pane {}:{} kill failed: {}", mux.session, mux.pane_id, r.error()), false};
  if (*r) return {fmt::format("mux pane {}:{} killed", mux.session, mux.pane_id), true};
  // A pane that was already gone has reached the wanted state, so it confirms just as a kill does.
  return {fmt::format("mux pane {}:{} already absent", mux.session, mux.pane_id), true};
}

receipt::EffectRecord resume_evidence_effect(const receipt::ReapReceipt& receipt) {
  receipt::EffectRecord e;
  e.op = "resume-evidence";
  e.at = time_text::now_rfc3339_like();
  // The outcome starts as failed and only a transcript found on disk overturns it, so a missing or
  // misshapen locator needs no branch of its own.
  e.outcome = "failed";
  if (receipt.resume_argv.empty()) {
    e.detail = "no-resume-form";
    return e;
  }
  e.detail = "no-transcript";
  if (receipt.native_locator && receipt.native_locator->is_object()) {
    auto it = receipt.native_locator->find("transcripts");
    if (it != receipt.native_locator->end() && it->is_array()) {
      for (const Json& t : *it) {
        if (!t.is_string()) continue;
        // With an error code, status reports a missing path instead of throwing. It follows links,
        // so a dangling link is skipped, and it asks for existence only, not for readable content.
        std::error_code ec;
        (void)fs::status(fs::path(t.get_ref<const std::string&>()), ec);
        if (ec) continue;
        e.outcome = "confirmed-removed";
        e.detail = "transcript-present";
        break;
      }
    }
  }
  return e;
}

bool stop_row_process(const fs::path& agents_home, const state::RegistryEntry& row) {
  // The mux test comes first: a background Claude row that sits in a mux pane is stopped by
  // killing the pane.
  if (!row.mux && background_claude(row)) return gc_claude_stop::stop_claude_confirmed(row);
  // An absent pane counts as stopped as well; only an error from the kill is "not confirmed".
  if (row.mux) return pane_stop::run_mux_pane_kill(row.mux->session, row.mux->pane_id).has_value();
  // The worker stop runs on a thread of its own, so a caller already inside an
  // event loop can wait for it; anything abnormal on that thread is "not confirmed".
  bool confirmed = false;
  try {
    // The row and home are copied into the thread, while the flag is shared by reference; the join
    // below keeps it alive and makes the write visible before it is read.
    std::thread worker([copy = row, home = agents_home, &confirmed]() noexcept {
      try {
        confirmed = daemon::stop_worker_confirmed_for_home(paths::AgentsHome::at(home), copy);
      } catch (const std::exception&) {
        confirmed = false;
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    return false;  // no thread could be started
  }
  return confirmed;
}

Result<StagedRetirement, RetireRefusal> stage_session_retirement(
    const paths::AgentsHome& home, const state::RegistryEntry& row, const std::vector<Json>* nodes, bool dry_run,
    bool no_stop_evidence, bool open_work_waived, const StopFn& stop, const MuxKillFn& mux_kill,
    const CascadeFn& active_surface, const CascadeFn& mux_member, StagedReceipts& staged) {
  return stage_session_retirement_with(home, row, nodes, dry_run, no_stop_evidence, open_work_waived, stop, mux_kill,
                                       active_surface, mux_member, staged, [](const state::RegistryEntry& r) {
                                         return pane_stop::stop_pane_process_confirmed(r);
                                       });
}

Result<StagedRetirement, RetireRefusal> stage_session_retirement_with(
    const paths::AgentsHome& home, const state::RegistryEntry& row, const std::vector<Json>* nodes, bool dry_run,
    bool no_stop_evidence, bool open_work_waived, const StopFn& stop, const MuxKillFn& mux_kill,
    const CascadeFn& active_surface, const CascadeFn& mux_member, StagedReceipts& staged,
    const PaneStopFn& pane_stop) {
  using Kind = RetireRefusal::Kind;
  const std::string session_id = row.harness_session_id.value_or("");
  std::optional<Json> record = node_record(nodes, session_id);

  // A graph that cannot be read refuses, since it cannot show that no work is open. With the
  // waiver the graph is not read at all.
  if (!open_work_waived) {
    auto view = read_graph_entries(home);
    if (!view) return Err(refusal(Kind::GraphUnreadable));
    // The lookup goes through a session key, unlike the exact match in node_record, so the two can
    // disagree on an id that differs in case or outer spaces.
    auto it = view->open_do_nodes.find(graph_session_key(session_id));
    if (it != view->open_do_nodes.end() && !it->second.empty()) return Err(refusal(Kind::OpenWork, it->second.front()));
  }

  auto built = receipt::build_reap_receipt(row, std::move(record), receipt::Writer::GcSweep);
  if (!built) return Err(refusal(Kind::ReceiptFailed, built.error().message()));
  receipt::ReapReceipt rec = std::move(*built);

  // A dry run ends before the first write and before any callback, so the receipt it stages has no
  // effects.
  if (dry_run) {
    if (no_stop_evidence)
      return Err(refusal(Kind::NeedsLiveStop, "no positive stop evidence; a dry run does not promise a stop it cannot prove"));
    staged.insert_or_assign(row.name, std::move(rec));
    return StagedRetirement{"active-surface removal was not evaluated"};
  }

  const fs::path& dir = home.path();
  // The receipt is the only trace a process that dies under the stop leaves.
  if (auto w = receipt::write_reap_receipt(dir, rec); !w)
    return Err(refusal(Kind::ReceiptFailed, "receipt did not persist: " + w.error().message()));
  // Holds the receipt by reference, so each call writes the effects gathered up to that moment.
  auto rewrite = [&] { (void)receipt::write_reap_receipt(dir, rec); };

  bool confirmed = false;
  std::optional<std::string> detail;
  bool callback_decided = false;
  // The substrate outranks the mux reference: a row with both goes to the pane stop and mux_kill
  // is not called.
  if (substrate_is(row, "pane")) {
    auto s = pane_stop(row);
    confirmed = s.confirmed;
    detail = s.detail;
  } else if (row.mux) {
    auto s = mux_pane_kill_stop(*row.mux, mux_kill);
    confirmed = s.confirmed;
    detail = s.detail;
  } else {
    // This callback answers with a bare bool, so a failure has no detail; the flag makes the
    // refusal below use a fixed text instead of reading an empty optional.
    callback_decided = true;
    confirmed = stop(row);
    if (confirmed) detail = callback_stop_detail(row);
  }
  // Recorded before the check, so a refused stop also shows in the receipt on disk.
  rec.effects.push_back(gc_native::stop_outcome_effect(confirmed, detail));
  if (!confirmed) {
    rewrite();
    return Err(refusal(Kind::StopNotConfirmed,
                       callback_decided ? std::string("the stop did not confirm; row kept for retry") : *detail));
  }

  receipt::CascadeOutcome surface = active_surface(row);
  rec.effects.push_back(surface.effect_record("active-surface"));
  if (!effect_confirmed(surface)) {
    rewrite();
    return Err(refusal(Kind::EffectNotConfirmed, "the native active-surface removal did not confirm"));
  }

  receipt::CascadeOutcome member = mux_member(row);
  rec.effects.push_back(member.effect_record("mux-member"));
  if (!effect_confirmed(member)) {
    rewrite();
    return Err(refusal(Kind::EffectNotConfirmed, "the mux member retirement did not confirm: " + member.detail));
  }

  // Evidence only: a "failed" outcome here does not refuse the row. It must precede the final
  // write to be on disk.
  rec.effects.push_back(resume_evidence_effect(rec));
  rewrite();
  // The receipt is moved from here, so the last write has to come first.
  staged.insert_or_assign(row.name, std::move(rec));
  return StagedRetirement{};
}

}  // namespace jiv::gc_sweep
