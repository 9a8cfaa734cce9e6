# The yard overlay's identities: the citizens payload printed by the front end
# for `jiv agents yard --json`, read whole or refused whole, and its bounded fetch.
jiv_area(
  DEPS base/json_text base/result base/text mux/session mux/view os/bounded_spawn
  LIBS nlohmann_json::nlohmann_json)
# The fetch is also tested against the built jiv with no front end installed.
jiv_runs_programs(test_mux_yard)
# The fetch is also tested through the built jiv handing the verb to the jiv-py stand-in.
if(TARGET test_mux_yard)
  add_dependencies(test_mux_yard fake_jiv-py)
endif()
