# The prompt hook: an operator's typed prompt told to the mail hold, and the
# "Waiting on you" block a non-worker's prompt gets from the attention cache.
# The cache is read as views of its text when it has the plain shape the arm
# writes. (registry/state: one store connection for the registry reads.)
jiv_area(
  DEPS base/json_text base/text base/time_text evidence/provenance home/paths hooks/core mail/header mail/inject needs/attention os/safe_read registry/state teams/owner_ladder
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
