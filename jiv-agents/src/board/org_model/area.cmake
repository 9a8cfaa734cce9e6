# The org model: the board inputs joined with the org fold into the leads with
# the open and recently completed nodes their scopes own, each node's current
# and former sessions, its age, claim state and worker, and the live workers no
# lead accounts for; the snapshot that keeps the last good tree through failed
# folds, and the team entries the fold is asked about.
jiv_area(
  DEPS base/json_text base/text base/time_text board/backlog_model mux/admission mux/records mux/wire
  LIBS nlohmann_json::nlohmann_json)
