# The cancel sentinels of target and lead sessions: finding a current one and
# describing it as an attribution and an interrupted termination.
jiv_area(
  DEPS base/result base/text base/time_text os/safe_read
  LIBS nlohmann_json::nlohmann_json)
