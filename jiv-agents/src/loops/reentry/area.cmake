# How a stopped session is entered again: the name a wake respawns a session
# under.
jiv_area(
  DEPS drivers/claude registry/identity registry/state resume/wake
  LIBS nlohmann_json::nlohmann_json)
