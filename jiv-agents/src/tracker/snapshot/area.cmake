# A tracker's items as backlog node rows: the open items with a status from
# their sidecars, their closed blockers and the items closed in the last two
# weeks, with every warning kept; and the last good snapshot of each backend and
# scope, cached so that a failing tracker can still be answered, marked stale.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store graph/store os/atomic_file os/env
  DEPS os/safe_read tracker/core
  # The tests snapshot the graph backend too.
  DEPS board/scope tracker/graph
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
