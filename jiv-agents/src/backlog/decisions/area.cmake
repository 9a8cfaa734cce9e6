# The backlog's reading of decisions: the node a decision's subject names, what
# retires a coordination decision, the listing of decisions in their lanes and
# lifecycle states with the law in force, the plan rulings on a node, the review
# list, the human view and the report, and the `backlog decisions` verb.
jiv_area(
  DEPS base/json_text base/result base/text graph/nodes graph/store registry/identity
  # Lanes and lifecycles: the store's rows, node openness, pull-request slugs, the scope split.
  DEPS backlog/pr_url backlog/ready client/verbs journal/event_store plans/decision_index plans/law_match
  # Plan rulings: the plans directory (configured, else the umbrella program's answer) and the front matter.
  DEPS config/paths_cli evidence/scrape graph/model os/bounded_cmd os/safe_read
  # The report file.
  DEPS os/atomic_file
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
