# Wide plans: the task graph of a plan's Execution Strategy (tasks, their
# surfaces and blockers, waves with difficulty bands), the plan's width and
# the write policies of its difficulty bands.
jiv_area(
  DEPS backlog/collision base/json_text base/result base/text graph/model os/safe_read
  LIBS nlohmann_json::nlohmann_json)
