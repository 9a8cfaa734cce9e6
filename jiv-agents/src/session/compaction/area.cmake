# Compaction of harness sessions: the boundaries a transcript records, the marks
# the pre-compact hook writes, whether a Claude session is compacting now, and the
# compaction verb.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text feed/operator_turns home/paths os/atomic_file os/private_mode os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
