# `backlog groom`: the daily grooming pass under the machine-wide day claim (the
# mechanical legs run as bounded children of this program, then one headless
# worker dispatched through `jiv agents spawn`), its freshness check, and the
# daily launchd agent's property list with its registration.
jiv_area(
  DEPS backlog/advance_base backlog/workflow_verbs base/json_text base/result base/text base/time_text claims/store
       evidence/scrape graph/model graph/store home/paths os/bounded_cmd os/env pr_watch/refresh registry/identity
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
jiv_runs_programs(test_backlog_groom)
