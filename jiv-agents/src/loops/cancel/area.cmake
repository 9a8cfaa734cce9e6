# Target and lead cancel sentinels: finding a current one and describing it.
jiv_area(
  DEPS base/text base/time_text os/safe_read
  LIBS nlohmann_json::nlohmann_json)
