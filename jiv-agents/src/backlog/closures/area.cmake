# The closure rules the backlog reconcile pass runs inside its close mutation:
# contained nodes closed or released on their container's close, epics closed
# when their children are, stranded orphans re-parented, and execute sessions
# shared between the nodes of one pull request.
jiv_area(
  DEPS backlog/merge_state backlog/supersession base/json_text base/text graph/store graph/writes
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
