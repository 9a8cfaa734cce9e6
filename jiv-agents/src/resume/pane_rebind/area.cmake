# The `pane-rebind` verb: the one registry row of a harness session pointed at a
# mux pane and process, stamped with that process's start time and marked live.
jiv_area(
  DEPS base/json_text base/result base/text home/paths os/process_proof registry/row registry/state
  LIBS nlohmann_json::nlohmann_json)
# The verb's road runs the built program.
if(TARGET test_resume_pane_rebind)
  jiv_runs_programs(test_resume_pane_rebind)
  add_dependencies(test_resume_pane_rebind jiv-agents)
endif()
