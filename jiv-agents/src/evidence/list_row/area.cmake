# The model and pull-request cells of the printed agent list, from a served
# row: below both the table and the daemon's list, so each row reads the same.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
