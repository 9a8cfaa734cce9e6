// The board's two actions that reach past the board: a plan dispatch sent to
// the server, and a target session drafted in the composer.

#include "board/backlog_model/node_view.h"
#include "mux/backlog_board/actions.h"
#include "mux/input/board_keys.h"

namespace jiv::client::board_input {

// Returns the error of a failed send; nullopt covers both success and having nothing to dispatch.
// Without an account the command still goes out, with a default Value in that place.
std::optional<std::string> dispatch_plan(View& v, DispatchIo& io) {
  if (!v.board) return std::nullopt;
  const auto target = backlog_board::edit_target(*v.board);
  if (!target) return std::nullopt;
  const auto account = io.spawn_account ? io.spawn_account() : std::nullopt;
  return send_command(io,
                      proto::Command{proto::CommandVariant::DispatchPlan,
                                     {proto::Value(*target), account ? proto::Value(*account) : proto::Value()}},
                      "plan spawn");
}

std::optional<std::string> launch_target(View& v, DispatchIo& io) {
  if (!v.board) return std::nullopt;
  const auto target = backlog_board::edit_target(*v.board);
  if (!target) return std::nullopt;
  if (!v.board->inputs) {
    v.set_notice("the board is still loading");
    return std::nullopt;
  }
  const auto node = backlog_model::node(*v.board->inputs, *target);
  if (node && (node->card.claimed || node->card.live)) {
    v.set_notice(*target + " is already being worked; open its session instead");
    return std::nullopt;
  }
  // node is still read after this reset. board_keys holds its own reference to the board while its
  // keys run, so the board outlives the call there.
  v.board.reset();
  if (v.overlays.open == Overlay::BacklogBoard) v.overlays.open.reset();
  v.sideline_view = SidelineView::Agents;
  v.save_sideline_view();
  if (sideline::show_composer(v) != DispatchFlow::StopBatch) return std::nullopt;  // not showing: its notice says why
  // An empty path counts as a missing one, so the notice at the end asks for the project in both
  // cases.
  const std::optional<std::string> cwd = node && node->cwd && !node->cwd->empty() ? node->cwd : std::nullopt;
  // A refusal becomes a notice rather than a returned error, and returning early keeps the project
  // notice from replacing it.
  if (io.fill_composer)
    if (auto refused = io.fill_composer("/jiv:target " + *target, cwd, *target)) {
      v.set_notice(std::move(*refused));
      return std::nullopt;
    }
  if (!cwd) v.set_notice(*target + " records no project path; pick the project");
  return std::nullopt;
}

}  // namespace jiv::client::board_input
