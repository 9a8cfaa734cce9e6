/*
 * Moves a session from its pane to a Codex thread in a fixed order: park the claims on the daemon,
 * snapshot the row, stop the pane child, flip the row to the thread shape, then resume. A failed
 * step returns an error that says how far the move got, and a refused resume also writes the
 * snapshot back. The registry is read again between steps because the row can change or vanish
 * meanwhile. Stopping and resuming go through ServerResumeSeams, so the sequence can run without
 * real processes.
 */
#include "daemon/convert/server_resume.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/context/context.h"
#include "daemon/convert/claim_repin.h"
#include "daemon/convert/convert.h"
#include "daemon/lane_ask/thread_resume.h"
#include "daemon/probes/codex_thread_end.h"
#include "registry/state/update.h"
#include "resume/pane_stop/pane_stop.h"

namespace jiv::convert::server_resume {

// The values are matched by position, so their order must follow the member order of RowSnapshot.
RowSnapshot RowSnapshot::of(const state::RegistryEntry& row) {
  return RowSnapshot{row.pid_start_time, row.short_id, row.substrate, row.host_mode, row.mux, row.pid};
}

// Status is not among the six fields, so a rollback has to set it separately.
void RowSnapshot::restore(state::RegistryEntry& row) const {
  row.pid_start_time = pid_start_time;
  row.short_id = short_id;
  row.substrate = substrate;
  row.host_mode = host_mode;
  row.mux = mux;
  row.pid = pid;
}

// The cleared pid, start time and mux describe the pane child, so take a RowSnapshot and stop the
// child before calling this. Status is left as it was.
void to_codex_thread(state::RegistryEntry& row) {
  row.substrate = "thread";
  row.host_mode = "interactive";
  row.short_id.clear();
  row.mux.reset();
  row.pid.reset();
  row.pid_start_time.reset();
}

}  // namespace jiv::convert::server_resume

namespace jiv::daemon::convert {

namespace sr = jiv::convert::server_resume;
using protocol::ErrorCode;
using protocol::Response;

ServerResumeSeams production_server_resume_seams() {
  return ServerResumeSeams{[](const state::RegistryEntry& row) { return pane_stop::stop_pane_process_confirmed(row); },
                           [](const Ctx& ctx, const state::RegistryEntry& row) {
                             return lane_ask::ensure_codex_thread_handle(ctx, row);
                           }};
}

Response run_server_resume(const Ctx& ctx, const protocol::Request& req, const ConvertPlan& plan) {
  return run_server_resume_with(ctx, req, plan, production_server_resume_seams());
}

Response run_server_resume_with(const Ctx& ctx, const protocol::Request& req, const ConvertPlan& plan,
                                const ServerResumeSeams& seams) {
  auto fail = [&](std::string message) { return Response::err(req.id, ErrorCode::internal, std::move(message)); };
  auto phase = [&](const char* name) { emit_phase(ctx, plan, name); };
  const uint32_t child = jiv::convert::host_child_pid(plan.host);
  // Parked first: while the pane child stops, its claims must not read as a dead holder's.
  auto parked = park_session_claims(child, static_cast<uint32_t>(::getpid()));
  // Nothing has been stopped or written to the row yet, so returning here leaves the session
  // running in its pane.
  if (!parked)
    return fail(fmt::format(
        "convert {}: claims could not be re-pinned to the daemon, so the conversion never started and the pane is "
        "untouched: {}",
        plan.name, parked.error()));
  phase("claims-held");

  const auto registry = ctx.home.registry_json();
  auto row = read_row(registry, plan.name);
  if (!row)
    return fail(
        fmt::format("convert {}: the row vanished between classification and the stop; nothing was moved", plan.name));
  // Must be taken before the flip, which clears four of these fields and overwrites the other two.
  const auto snapshot = sr::RowSnapshot::of(*row);

  // Gets the row as read before the flip, while it still carries the pid and mux of the pane.
  auto stopped = seams.stop(*row);
  // Without proof that the child is gone, a resume could put the session on two hosts at once, so
  // the row keeps its pane shape.
  if (!stopped.confirmed)
    return fail(fmt::format(
        "convert {}: the pane child {} could not be proven gone ({}), so the resume never ran. The session is still "
        "on its pane.",
        plan.name, child, stopped.detail));
  phase("pane-stopped");

  auto flipped = state::update_registry(registry, [&](state::Registry& reg) {
    // If the row is gone by now, nothing is changed here and the read below reports it.
    if (auto* r = row_named(reg, plan.name)) sr::to_codex_thread(*r);
  });
  if (!flipped)
    return fail(fmt::format(
        "convert {}: the pane stopped but the row flip failed: {}. Re-run the same command; it reclassifies from what "
        "is true.",
        plan.name, flipped.error().message()));
  // The earlier copy still has the pane shape; the resume needs the row as flipped.
  auto flipped_row = read_row(registry, plan.name);
  if (!flipped_row)
    return fail(fmt::format("convert {}: the row vanished after the flip; the session is stopped", plan.name));

  auto resumed = seams.resume(ctx, *flipped_row);
  if (resumed) {
    // A stop takes no agent lock. One that came after the flip found a thread row
    // whose thread was not running yet and marked it exited: the operator's stop
    // stands, so the thread this resume started is ended rather than left behind
    // an exited row.
    auto now_row = read_row(registry, plan.name);
    // A removed row is treated like an exited one, since neither should keep a running thread.
    if (!now_row || now_row->status == state::AgentStatus::Exited) {
      // When the row is gone, the copy read after the flip still identifies the thread to end.
      const auto end = rm_teardown::end_codex_thread_confirmed(ctx, now_row ? *now_row : *flipped_row);
      // Here kept means the end could not be confirmed, so the message must not claim the thread
      // is gone.
      if (end.kept)
        return fail(fmt::format(
            "convert {}: the agent was stopped while it moved onto its thread, and the resumed thread's end could not "
            "be confirmed ({}); it may still be running",
            plan.name, end.label));
      return fail(fmt::format(
          "convert {}: the agent was stopped while it moved onto its thread; the resumed thread was ended", plan.name));
    }
    phase("resumed");
    Json result = plan_json(plan, false);
    result["stop_detail"] = stopped.detail;
    return Response::ok(req.id, std::move(result));
  }
  const std::string refusal = resumed.error();
  auto rolled = state::update_registry(registry, [&](state::Registry& reg) {
    if (auto* r = row_named(reg, plan.name)) {
      snapshot.restore(*r);
      // The old pane child was already stopped, so the restored pane row must not read as running.
      r->status = state::AgentStatus::Exited;
    }
  });
  emit_phase(ctx, plan, "rolled-back", Json{{"error", refusal}});
  if (rolled)
    return fail(fmt::format(
        "convert {}: the pane stopped and the resume refused ({}). The row is back on its pane shape and reads "
        "exited. Bring the session back with: jiv agents resume {}",
        plan.name, refusal, plan.name));
  // Neither the resume nor the registry write succeeded, so the message carries both errors and
  // does not say that the row is back on its pane shape.
  return fail(fmt::format(
      "convert {}: the resume refused ({}) AND the rollback failed ({}). The session is stopped. Bring it back with: "
      "jiv agents resume {}",
      plan.name, refusal, rolled.error().message(), plan.name));
}

}  // namespace jiv::daemon::convert
