# The main-branch CI proof: that a backlog node's PR was merged and a named
# workflow then went green on main at a commit containing the merge, as one
# verdict line and an exit status (`jiv-agents probe-run main-ci`).
jiv_area(
  DEPS base/json_text base/text board/scope graph/api graph/store merge/gates os/bounded_cmd
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
