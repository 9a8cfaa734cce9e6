# The best-effort journaling of the agent-control verbs (source "agents").
jiv_area(
  DEPS base/json_text base/result base/time_text journal/event_store os/env
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
