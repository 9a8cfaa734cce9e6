# The operator's day boundary: the day fold (what happened since the previous
# boundary, the questions to put in front of the operator, the check-ins per
# scope), the `day` verb that gathers its inputs, prints the report and, asked
# to, journals the boundary through the locked append.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/time_text home/paths home/state_layout
  DEPS needs/inbox feed/activity lead/termination journal/event_store journal/events graph/db graph/store rundown/day
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
