# The attention API: the HTTP surface through which outside attention sinks
# list the operator's open attention items and answer them, behind the seam of
# its children and journal; and where the operator's question journal lies,
# which the backlog search also reads for its has:question flag.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config journal/event_store mux/session mux/settings os/bounded_cmd os/env
       os/safe_read
  LIBS nlohmann_json::nlohmann_json
  DEPS base/testkit)
jiv_runs_programs(test_web_attention_api)
