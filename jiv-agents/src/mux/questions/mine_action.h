#pragma once
// The operator's own to-do items changed from the needs overlay: the staged
// change runs as `jiv inbox outstanding mine do ...` off the loop, bounded at
// 45 s, and lands as a notice on failure or a fresh needs fold on success.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "mux/questions/desk.h"
#include "mux/view/mine_action.h"

namespace jiv::needs_overlay {

inline constexpr std::chrono::seconds kMineActionLimit{45};

/// Success, or the text saying why the change did not land.
using MineResult = Result<void, std::string>;

/// "inbox" "outstanding" "mine" "do", then "done N", "drop N" or "add" and the text as one word.
std::vector<std::string> mine_args(const MineMutation& m);

/// Runs the change with `jiv`: a time-out warns that it may have landed, a
/// failed exit is its trimmed error output, else "exit " and the status words.
MineResult mine_mutate(const std::string& jiv, const MineMutation& m);

}  // namespace jiv::needs_overlay

namespace jiv::client::questions {

/// The loop head's step: a staged change is taken out of the view and run on a
/// task of its own, which sends its result; the in-flight flag is left as the keys set it.
void mine_kick(View& v, const Spawn& spawn, std::function<void(needs_overlay::MineResult)> send);

/// A change's result lands: the in-flight flag drops; success asks for a new
/// needs fold, a failure shows "mine: " and its text.
void apply_mine_action_result(View& v, Desk& d, const needs_overlay::MineResult& r);

}  // namespace jiv::client::questions
