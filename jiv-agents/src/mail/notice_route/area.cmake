# The notices the notice router sent in the last day (`sent.json` beside the
# agents home): the one reader, the open counts per scope the owner ladder
# weighs teams by, and the one writer, which records a notice under a lock.
jiv_area(
  DEPS base/result base/time_text home/paths os/atomic_file os/file_lock os/safe_read
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
