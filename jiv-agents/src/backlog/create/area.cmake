# The command-line front of node filing: the add and idea grammar and help, and
# the small rules filing shares (the backend refusal, comma lists, the plan
# front-matter status, the derived status, shell quoting, the yes/no prompt and
# the repository root).
jiv_area(
  DEPS backlog/birth base/json_text base/result base/text graph/model home/paths os/bounded_cmd os/env os/safe_read
       backlog/relatedness graph/nodes registry/identity registry/self
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
