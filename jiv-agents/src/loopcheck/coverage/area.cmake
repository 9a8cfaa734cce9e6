# Review coverage of a pull request's head: the posture a session owes, local
# attestations and their journal scan, range tiling, findings lines, the
# self-review floor and the plan fidelity read; the PR facts, checks, verdicts,
# nudges and the coverage classification with its event.
jiv_area(
  DEPS backlog/ready base/json_text gates/hosted_ci graph/api graph/store merge/authority pr/check_supersession base/result base/text base/time_text home/paths journal/event_store loopcheck/reads os/env merge/authority os/safe_read plans/disposition_gate review/freshness review/publish session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
