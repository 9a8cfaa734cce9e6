# `backlog reconcile`: the pass that closes open nodes whose pull request merged
# outside the ship gate. The verb and its single-flight claim, the records that
# travel between the pass's legs, the close mutation with its cascades, status
# drift, and the report or preview the pass ends with.
jiv_area(
  DEPS backlog/binding backlog/closures backlog/drift_scan backlog/merge_state backlog/pr_link backlog/pr_url backlog/promise backlog/ready
       backlog/supersession backlog/workflow_verbs
       board/pr_closure base/digest base/json_text base/result base/text base/time_text claims/store claims/verbs config/agents_config evidence/scrape graph/model graph/nodes graph/store
       graph/writes home/paths journal/event_store journal/events loops/runtime loops/tick_ledger merge/provenance plans/law_match os/env os/atomic_file os/bounded_cmd os/safe_read pr_watch/sync registry/ledger session/lifecycle
  LIBS nlohmann_json::nlohmann_json)
