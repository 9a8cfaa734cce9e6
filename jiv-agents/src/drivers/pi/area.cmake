# What the system knows of the outside pi coding agent: its agent directory and
# session store, the lookup of a session's transcript, and the flags of a route.
jiv_area(
  DEPS base/json_text base/result base/text os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
