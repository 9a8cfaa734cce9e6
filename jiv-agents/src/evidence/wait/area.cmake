# The effective state of a registry row (exit, then the hook's report, then the
# screen's, then liveness), the `wait` verb that polls it and confirms a Claude
# hook's "done" against the session's transcript truth, and `detect explain`,
# which says which rung decides a row's state and why the others do not.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text evidence/truth_probe evidence/truth_record home/paths registry/row registry/select registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing jiv_fake_frame_server)
