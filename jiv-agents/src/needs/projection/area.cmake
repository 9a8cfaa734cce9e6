# The attention projection the needs items view, the web board and the mux
# read: attention items from question rows, escalation pages and the operator's
# lane, the answered items, and the question page reader.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
