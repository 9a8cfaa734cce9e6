# The workspace store `squads.json`: its records and their strict JSON form, where
# it lives and who may write it, the reads with their repairs and the quarantine
# of text that does not parse, and the locked, generation-checked writes with the
# pane-id reservation that keeps pane ids unique across server restarts.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text mux/records mux/wire os/atomic_file os/census os/env os/file_lock
       os/safe_read
  LIBS nlohmann_json::nlohmann_json fmt::fmt
  TEST_LIBS jiv_base_time_text_testing)
