# The plan-document request of the graph store keeper: stamp, graduate, the
# expected-count stamp, an epic's waves, the node projection and the plan
# command line over the keeper's node entries, and the sweep that brings every
# plan's status line in step with the backlog.
jiv_area(
  DEPS base/json_text base/regex base/result base/text graph/keeper_serve graph/store home/paths plans/plan_doc plans/plan_stamp
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  # The tests read the plan events the operations journal.
  DEPS journal/event_store)
