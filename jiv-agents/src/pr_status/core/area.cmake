# The PR status core: a pull request read over GitHub's REST API and rebuilt in
# the shape of a GraphQL PR view, with the reasons a read failed; the status
# seams (rerun recovery, the hold, the merge settings and grant); the
# requests of the facts a status read asks and the
# checks on their answers; the live status payload composed from them.
jiv_area(
  DEPS base/json_text base/result base/text github/facts os/bounded_cmd pr_status/compose pr_status/rows
  DEPS config/agents_config evidence/scrape merge/authorized_merge merge/grants merge/probes
  # The merge preview walk, with the production probes.
  DEPS merge/probe_set
  # The status payload: the checks' latest runs and classes, and the review readers.
  DEPS board/prs pr_status/reviews pr/check_supersession
  # Job logs: the terminal escape stripper and the per-job cache file.
  DEPS mux/grid os/atomic_file os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
