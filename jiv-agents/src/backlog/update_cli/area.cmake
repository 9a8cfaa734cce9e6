# `backlog update <id>` with the legacy field flags: the checks in their fixed
# order, the pull-request links worked out before the write, the mutator steps
# on a private copy of every row, and the locked write with its read-back, its
# claim checks, the shipping stamp and the plan projection.
jiv_area(
  DEPS backlog/patch backlog/pr_link backlog/pr_url backlog/ready backlog/update_args base/json_text base/result
       base/text base/time_text claims/store graph/keeper graph/model graph/nodes graph/store graph/writes os/safe_read
       plans/plan_stamp registry/identity
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
