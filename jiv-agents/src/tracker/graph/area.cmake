# The backlog graph seen through the work tracker interface: its node rows, read
# once per tracker with their derived readiness, as tracker records; closing is
# left to the backlog's own verbs.
jiv_area(
  DEPS base/json_text base/result base/time_text board/scope graph/api graph/store tracker/core
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
