# The worker's paths lane: the emit-shell, verify and handoff verbs over the
# generated paths script and the hand-off notes directory.
jiv_area(
  DEPS base/digest base/result base/text checkin/records config/paths_cli registry/identity session/lifecycle os/env os/safe_read)
jiv_runs_programs(test_worker_paths_lane)
