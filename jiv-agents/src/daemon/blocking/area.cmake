# Bounded blocking steps of the daemon's handlers: measuring a directory tree
# under a time budget, and the line filter of an agent removal's index restore.
jiv_area(
  DEPS base/json_text
  LIBS nlohmann_json::nlohmann_json)
