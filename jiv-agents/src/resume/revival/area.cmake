# Whether a Claude session revival took hold: the revive proof (the transcript
# present and the job neither blocked nor stopped within a window, else the fork
# stopped) and the revival check of a registered session's messaging socket.
jiv_area(
  DEPS base/json_text base/text client/verbs drivers/claude drivers/run_frame home/paths registry/row
  LIBS nlohmann_json::nlohmann_json)
# The stop of an unproven fork runs the claude stand-in.
if(TARGET test_resume_revival)
  jiv_runs_programs(test_resume_revival)
  add_dependencies(test_resume_revival jiv-agents fake_claude)
endif()
