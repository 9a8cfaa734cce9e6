# The named writes of the backlog verbs over the work graph store: the queue,
# contain and supersede steps with the row helpers they share, the reconcile
# legs, the finding import, the maintenance, orphan-plan, note-migration and
# mission steps, the graph edge guards and the comment thread.
jiv_area(
  DEPS backlog/pr_url backlog/ready base/std_streams plans/decision_trace base/json_text base/result base/text base/time_text claims/store graph/db graph/model graph/store graph/api graph/keeper graph/nodes home/paths os/entropy os/env os/safe_read registry/identity registry/self store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
