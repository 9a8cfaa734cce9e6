# `backlog get`: one node resolved through every reference form, live before
# archived, completed with its claim, defaults, derived readiness (over its
# dependency closure), resolved working directory and reading, or one field of it.
jiv_area(
  DEPS backlog/forward base/json_text base/result base/text graph/api graph/db graph/model graph/nodes graph/store
       graph/tables store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
