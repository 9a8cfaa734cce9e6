# The two-phase rebase of a worktree's branch onto a base: phase A rebases and
# classifies, conflicts that may go to a resolver agent stay in progress, the
# continue phase finishes; guardrails keep migrations, secrets, lock files, git
# configuration and mass conflicts for a person. The `pr-rebase` verb.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text config/agents_config os/bounded_cmd)
