# The operator's agent connections as the mux sees them: the home-relative paths
# the account records write, and the connections overlay's state with its
# two-phase read of the account and combo listings, its keys, its account verbs'
# arguments and its text.
jiv_area(DEPS base/json_text base/result base/text mux/view os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
# The tests run the jiv stand-in as the account verbs.
jiv_runs_programs(test_mux_connections)
