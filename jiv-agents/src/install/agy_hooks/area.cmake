# The agy hooks file: the system's handlers in its `jivane` namespace written
# (dead and superseded copies pruned, the file replaced by a rename) and read
# back as a status.
jiv_area(
  DEPS base/json_text base/result base/text home/paths
  DEPS base/testkit
  LIBS nlohmann_json::nlohmann_json)
