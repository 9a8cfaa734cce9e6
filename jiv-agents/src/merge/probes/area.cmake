# The merge gates' probes: the runner every outside read goes through (a limit,
# both streams captured, the exit reduced to a code and an ok flag), its small
# git and gh reads, the repository's merge-result script and the origin slug
# pattern; the base lineage and merge result probes; the outcome of a hold
# found on a PR's node (its auto-merge disarmed); and the dispatch-hold probe
# over the nodes a PR binds.
jiv_area(
  DEPS base/json_text base/regex base/text claims/store evidence/scrape github/facts_cache home/paths
  DEPS backlog/ready board/prs board/scope graph/api graph/store merge/authorized_merge merge/holds os/bounded_cmd os/env
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_merge_holds_testing)
