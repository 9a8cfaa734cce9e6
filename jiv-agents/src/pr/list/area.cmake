# The worker's listing of a repository's pull requests (`pr-heal list`), the
# backlog node each open one binds to, and the owner/repo of a checkout's
# origin remote.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text backlog/pr_url board/prs board/scope board/budget
  DEPS graph/api graph/db graph/nodes graph/store os/bounded_cmd os/env
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # Its tests read a `gh` stand-in (pr/push/testing) and seed real graph stores.
  DEPS pr/push
  TEST_LIBS jiv_pr_push_testing)
