#pragma once
// Refuses Claude Code's `EnterWorktree` when a subagent calls it: the harness
// would move the whole session, the parent included, into the worktree.

namespace jiv::subagent_worktree_guard {

/// The `subagent-worktree-guard` hook verb: reads the payload on standard input; the exit status.
int run();

}  // namespace jiv::subagent_worktree_guard
