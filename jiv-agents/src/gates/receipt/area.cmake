# The verification receipt decision: whether a candidate commit is covered by a
# satisfying verification receipt, from one canonical events journal and its
# mirrors, with the coverage facts behind the answer.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text journal/event_store journal/events
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
