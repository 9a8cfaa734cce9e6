# The frame the backlog lifecycle verbs share: the graph-backend refusal, node
# lookup over a list of ids, id and flag argument expansion, the workflow
# events of the current project, the pull-request number merge evidence names,
# and the plan projection after a write; and `backlog done`, the close on an id
# with what follows its write; `reopen`, `contain`, `supersede` and the queue
# verbs.
jiv_area(
  DEPS backlog/forward backlog/promise backlog/ready backlog/supersession backlog/pr_url claims/store evidence/scrape os/bounded_cmd os/env os/safe_read plans/plan_stamp
       backlog/merge_state base/json_text base/text graph/model graph/nodes graph/store graph/writes home/paths
       journal/events os/private_mode store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
