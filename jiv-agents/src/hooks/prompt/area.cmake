# The prompt hook: an operator's typed prompt told to the mail hold, and the
# "Waiting on you" block a non-worker's prompt gets from the attention cache.
jiv_area(
  DEPS base/json_text base/text base/time_text hooks/core os/safe_read
  LIBS nlohmann_json::nlohmann_json)
