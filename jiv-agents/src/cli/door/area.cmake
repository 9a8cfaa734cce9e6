# The door convention of the verbs that answer one JSON request: the payload from
# --payload-file= or standard input, and the two refusals when it cannot be read.
jiv_area(
  DEPS base/json_text base/result os/safe_read
  LIBS nlohmann_json::nlohmann_json)
