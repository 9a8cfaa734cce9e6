# The model and effort a resumed session is pinned to, where that came from, and
# when a resume must be refused because only a route it does not restore serves
# the model the session last ran.
jiv_area(
  DEPS base/json_text base/text drivers/claude
  LIBS nlohmann_json::nlohmann_json)
