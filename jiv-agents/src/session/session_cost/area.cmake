# What each agent session costs the machine: the roots of the live sessions
# (registry, Claude roster, mux owner sidecars) and the processes below them,
# their memory, CPU, footprint, stage of work and cargo or pytest load, the
# session cost report the machine watch takes; the top view's tree sizes; and
# which backlog node and pull request each session works on.
jiv_area(
  DEPS base/json_text base/result base/text claims/store graph/store registry/identity
  DEPS graph/db registry/state drivers/claude fleet/orphan_reap fleet/test_run home/paths home/state_layout os/census os/process_owner spawn/gate
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
