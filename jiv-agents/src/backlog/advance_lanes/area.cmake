# `backlog dispatch-lanes`: the lanes the lane fill chose, each node guarded,
# claimed, resolved, given its own git worktree and its brief, and launched; a
# lane that fails is skipped and gives its claims back.
jiv_area(
  DEPS backlog/advance_base backlog/advance_fill backlog/collision backlog/dispatch backlog/triage base/json_text
       base/result base/text claims/lanes claims/store config/agents_config evidence/scrape os/atomic_file
       os/bounded_cmd registry/identity
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json
  TEST_LIBS jiv_backlog_advance_lanes_testing)
