# The closure and Retarget lines of a pull request's body: the node ids its last
# "Fixes" (or retired "Backlog-Closure") line names, the node it was moved away
# from, and the two JSON verbs that parse and render them for other programs.
jiv_area(
  DEPS base/json_text base/std_streams base/text os/safe_read
  LIBS nlohmann_json::nlohmann_json)
