# The active-backlog drain as the operator sees it: the drain targets the
# configuration, the live teams' territories and the held questions resolve to
# for a directory, and the `active-backlog-receipt` verb that prints them.
jiv_area(
  DEPS base/json_text graph/nodes home/paths needs/held teams/territory
  LIBS nlohmann_json::nlohmann_json)
