# The GitHub issues of one repository as a work tracker, every operation one
# bounded run of `gh`.
jiv_area(
  DEPS base/json_text base/regex base/result base/text base/time_text os/env tracker/core
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
