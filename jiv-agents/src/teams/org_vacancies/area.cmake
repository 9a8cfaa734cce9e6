# The org chart's vacant roles: the role manifests of every space that no live
# lead is known to hold, with the `org-vacancies` verb that prints them.
jiv_area(
  DEPS base/json_text base/text base/time_text config/agents_config drivers/claude teams/lead_state teams/team_reap
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
