# A plan's execution strategy: the YAML block under its "Execution Strategy"
# heading read into tasks and waves, path normalisation and glob tokens for
# surfaces, wave and task selection, the per-task branch and worktree names and
# the git runner they use, and the declared wave count; the wave verb: the
# check of a plan's waves, and the fork and join of a parallel wave's worktrees.
jiv_area(
  DEPS base/result base/text os/bounded_cmd os/env plans/plan_doc pr_watch/canonical_check
  LIBS yaml-cpp fmt::fmt)
