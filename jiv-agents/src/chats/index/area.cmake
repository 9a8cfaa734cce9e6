# The chat index as the bus writers and mail readers see it: its directory, the
# recording of a bus line, and the sender a message id was recorded with.
jiv_area(
  DEPS base/json_text base/result home/paths mail/control_drain
  LIBS nlohmann_json::nlohmann_json)
