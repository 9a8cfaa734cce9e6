/*
 * Runs one staged change to the operator's own items and brings its outcome back to the loop.
 * `mine_kick` takes the change out of the view and hands `spawn` a task; the task runs the child
 * and sends one result, which `apply_mine_action_result` lands. The task is given neither view nor
 * desk.
 */
#include "mux/questions/mine_action.h"

#include <system_error>
#include <utility>
#include <variant>

#include "base/text/text.h"
#include "mux/admission/side_command.h"
#include "mux/questions/doors.h"
#include "mux/session/session.h"
#include "mux/view/view.h"

namespace jiv::needs_overlay {

namespace pa = process_admission;

std::vector<std::string> mine_args(const MineMutation& m) {
  std::vector<std::string> args{"inbox", "outstanding", "mine", "do"};
  switch (m.kind) {
    case MineMutation::Kind::Done:
      args.insert(args.end(), {"done", std::to_string(m.item)});
      break;
    case MineMutation::Kind::Drop:
      args.insert(args.end(), {"drop", std::to_string(m.item)});
      break;
    case MineMutation::Kind::Add:
      args.insert(args.end(), {"add", m.text});
      break;
  }
  return args;
}

MineResult mine_mutate(const std::string& jiv, const MineMutation& m) {
  const auto ran = pa::run_side_command(jiv, mine_args(m), {}, kMineActionLimit);
  if (std::holds_alternative<pa::SideTimedOut>(ran))
    return Err(std::string("timed out after 45s; the change may have landed - rerun it"));
  if (const auto* f = std::get_if<pa::SideSpawnFailed>(&ran)) return Err(f->error);
  const auto& e = std::get<pa::SideExited>(ran);
  if (e.success()) return {};
  std::string message(text::trim(text::utf8_lossy(e.err)));
  // Output of nothing but whitespace also ends up here. The status words bring their own prefix,
  // so exit code 1 reads "exit exit status: 1".
  if (message.empty()) message = "exit " + status_words(e.status);
  return Err(std::move(message));
}

}  // namespace jiv::needs_overlay

namespace jiv::client::questions {

void mine_kick(View& v, const Spawn& spawn, std::function<void(needs_overlay::MineResult)> send) {
  // The slot is emptied before the spawn, so a later pass cannot run the same change twice.
  auto change = std::exchange(v.mine_action.pending, std::nullopt);
  if (!change) return;
  try {
    // The binary's path is looked up here, on the caller's thread, not when the task runs.
    spawn([send, change = std::move(*change), jiv = mux_session::jiv_bin()] {
      send(needs_overlay::mine_mutate(jiv, change));
    });
  } catch (const std::system_error& e) {
    // No task to run it: the change fails as a result, so its flag still drops on landing.
    send(Err(std::string("the change could not start: ") + e.what()));
  }
}

void apply_mine_action_result(View& v, Desk& d, const needs_overlay::MineResult& r) {
  v.mine_action.in_flight = false;
  if (r) {
    // Lets the next kick fetch the listing without waiting out its spacing.
    d.fold_wanted = true;
    return;
  }
  v.set_notice("mine: " + r.error());
}

}  // namespace jiv::client::questions
