# Reading the mail bus: its log's place, its lines, the withdrawn ids and a
# recipient's unread mail after its cursor.
jiv_area(
  DEPS base/json_text base/text os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
