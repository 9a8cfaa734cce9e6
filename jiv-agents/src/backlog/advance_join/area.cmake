# Wide plans: the task graph of a plan's Execution Strategy (tasks, their
# surfaces and blockers, waves with difficulty bands), the plan's width, the
# write policies of its difficulty bands, and the join that spreads a held
# plan over joiner agents (its live joiners, brief and policy files, verb).
jiv_area(
  DEPS backlog/advance_base backlog/collision backlog/dispatch backlog/ready base/json_text base/result base/text
       base/time_text claims/store drivers/claude evidence/scrape graph/model graph/store home/paths journal/event_store journal/events
       loopcheck/reads os/atomic_file os/bounded_cmd os/safe_read registry/identity registry/row registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_backlog_advance_base_testing)
