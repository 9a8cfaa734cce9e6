/*
 * Moves a running keeper-held session from its mux pane to the thread lane while its child keeps
 * running. run_keeper_rebind works out the target socket, has the mux hand the keeper over, probes
 * whatever answers there and gives that answer to verify_moved. Only an outcome proven there
 * reaches flipped_row, inside the registry update. The row is written last, so a failure at an
 * earlier step leaves it as it was. A rerun after a completed hand-off arrives with a
 * HandedOffKeeper host and goes straight to the probe.
 */
#include "daemon/convert/keeper_rebind.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/context/context.h"
#include "daemon/convert/convert.h"
#include "daemon/probes/host_probes.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "registry/state/update.h"
#include "registry/row/registry_entry.h"

namespace jiv::convert::keeper_rebind {

std::filesystem::path thread_socket_path(const std::filesystem::path& base, const std::string& name) {
  return base / "mux" / "threads" / (name + ".sock");
}

// The meaning of the row's pid changes here. classify matches a pane row's pid against the child,
// say 4242; after the flip pid is the keeper, say 500, and 4242 lives in keeper_child_pid.
void flipped_row(state::RegistryEntry& row, const RebindOutcome& outcome) {
  row.substrate = "thread";
  // classify reports a row as already converted only when its substrate is "thread" and it has no
  // mux, so both must change together.
  row.mux.reset();
  row.messaging_socket_path = outcome.socket_path;
  row.pid_start_time = outcome.pid_start_time;
  row.pid = outcome.pid;
  row.keeper_child_pid = outcome.keeper_child_pid;
  row.host_mode = "interactive";
}

}  // namespace jiv::convert::keeper_rebind

namespace jiv::convert::keeper_rebind {

namespace {

// The hand-off is a mux command like the pane kill it extends, bounded the same way.
constexpr uint64_t kHandOffSecs = 15;

}  // namespace

// The command is passed in as op so the choice of host can be exercised without a mux. An error
// from op goes back to the caller unchanged.
Result<void, std::string> hand_off(const ConvertPlan& plan, const std::filesystem::path& target, const HandOffOp& op) {
  const auto* keeper = std::get_if<KeeperPane>(&plan.host);
  if (!keeper) return Err(plan.name + " is not keeper-hosted; the rebind strategy has no socket to move");
  return op(keeper->pane_session, keeper->pane_id, text::utf8_lossy(target.string()));
}

Result<void, std::string> run_mux_hand_off(const std::string& session, uint64_t pane_id, const std::string& target) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "pane", "kill", "--server", session, std::to_string(pane_id),
                                               "--hand-off-to", target});
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kHandOffSecs);
  // An error here means the run gave no result to inspect. A command that ran but exited with
  // failure is reported below, with its trimmed stderr as the reason.
  if (!ran) return Err(ran.error().message());
  if (ran->success()) return {};
  return Err("mux pane kill --hand-off-to refused: " + std::string(text::trim(ran->err)));
}

// Every check must pass before an outcome exists, and the first failure decides the message. The
// child pid shows that the process is the one converted, and the session id shows that it carries
// the same identity. With a plan at child 4242, an answer of 4243 is refused before its argv is
// read.
Result<RebindOutcome, std::string> verify_moved(const ConvertPlan& plan, const json_text::Json& answer,
                                                const std::string& socket) {
  const uint32_t want_child = host_child_pid(plan.host);
  // Absent, negative and too large numbers all come back empty, so they share one message.
  auto child = u32_member(answer, "child_pid");
  if (!child) return Err(std::string("the moved keeper answered no child pid"));
  if (*child != want_child)
    return Err(fmt::format(
        "the moved keeper holds child {}, but {} was converted at child {}; refusing to bind the row to another "
        "process",
        *child, plan.name, want_child));
  auto sid = pane_keeper::session_id_from_argv(string_items(answer, "argv"));
  if (!sid) return Err(std::string("the moved keeper answers no session id"));
  if (*sid != plan.session_id)
    return Err(fmt::format(
        "the moved keeper holds session {}, but {} was converted at {}; refusing to bind the row to another session",
        *sid, plan.name, plan.session_id));
  auto keeper = u32_member(answer, "keeper_pid");
  if (!keeper) return Err(std::string("the moved keeper answered no keeper pid"));
  if (socket.empty()) return Err(std::string("the moved keeper was read from no socket path"));
  // The start time is read for the keeper rather than the child, because the keeper's pid is the
  // one the row will record beside it.
  return RebindOutcome{process_proof::process_start_time(*keeper), socket, *keeper, *child, *sid};
}

}  // namespace jiv::convert::keeper_rebind

namespace jiv::daemon::convert {

namespace kr = jiv::convert::keeper_rebind;
using protocol::ErrorCode;
using protocol::Response;

namespace {

constexpr std::chrono::milliseconds kProbeReadLimit{2000};

std::filesystem::path target_socket(const Ctx& ctx, const ConvertPlan& plan) {
  // A finished hand-off is probed where the keeper was actually seen, not at a path worked out
  // again from the name.
  if (const auto* done = std::get_if<jiv::convert::HandedOffKeeper>(&plan.host)) return done->keeper_socket;
  const auto& home = ctx.home.path();
  // The mux directory is a sibling of the home directory: home "/s/agents" gives base "/s" and
  // "/s/mux/threads/ada.sock" for ada. A bare relative home such as "agents" has no parent and
  // serves as the base itself.
  const auto base = home.has_parent_path() ? home.parent_path() : home;
  return kr::thread_socket_path(base, plan.name);
}

}  // namespace

Response run_keeper_rebind(const Ctx& ctx, const protocol::Request& req, const ConvertPlan& plan) {
  auto fail = [&](std::string message) { return Response::err(req.id, ErrorCode::internal, std::move(message)); };
  const auto target = target_socket(ctx, plan);
  const std::string target_text = text::utf8_lossy(target.string());
  // Emitted on a rerun too, even though the hand-off itself is then skipped.
  emit_phase(ctx, plan, "hand-off");
  // A keeper already on the thread lane was handed off by an earlier run; only the flip is left.
  if (!std::holds_alternative<jiv::convert::HandedOffKeeper>(plan.host))
    if (auto moved = kr::hand_off(plan, target, kr::run_mux_hand_off); !moved)
      return fail(fmt::format("convert {}: hand-off refused, pane untouched: {}", plan.name, moved.error()));

  auto probe = probe_keeper_socket(target, kProbeReadLimit);
  if (probe.kind == KeeperProbe::Kind::unreachable)
    return fail(fmt::format(
        "convert {}: the socket moved to {} but nothing answers behind it; the row is untouched. Read `jiv mux pane "
        "keeper list` before retrying.",
        plan.name, target_text));
  if (probe.kind == KeeperProbe::Kind::silent)
    return fail(fmt::format(
        "convert {}: the keeper at {} accepted the probe and stayed silent. Silence never proves death, so the row "
        "is left as it was rather than flipped onto a keeper that cannot answer for itself.",
        plan.name, target_text));
  auto outcome = kr::verify_moved(plan, probe.info, target_text);
  if (!outcome) return fail(fmt::format("convert {}: {}; the row is untouched", plan.name, outcome.error()));

  // The row is looked up by name inside the update, so the flip applies to the registry being
  // written and not to a row read before the hand-off.
  auto flipped = state::update_registry(ctx.home.registry_json(), [&](state::Registry& reg) {
    if (auto* row = row_named(reg, plan.name)) kr::flipped_row(*row, *outcome);
  });
  // The keeper has moved by now but the row still describes the pane. On a rerun classify finds no
  // pane for the child, finds the keeper on the thread lane, and returns a plan that skips the
  // hand-off.
  if (!flipped)
    return fail(fmt::format(
        "convert {}: the keeper is live at {} but the row flip failed: {}. Re-run the same command; it reclassifies "
        "from what is true and completes the flip.",
        plan.name, target_text, flipped.error().message()));
  emit_phase(ctx, plan, "flipped", Json{{"socket", outcome->socket_path}, {"child_pid", outcome->keeper_child_pid}});
  Json result = plan_json(plan, false);
  // These values come from the proven outcome, since the plan's host may still name the socket
  // from before the move.
  result["socket"] = outcome->socket_path;
  result["keeper_pid"] = outcome->pid;
  result["child_pid"] = outcome->keeper_child_pid;
  return Response::ok(req.id, std::move(result));
}

}  // namespace jiv::daemon::convert
