# Merge provenance: a decision-trace span for each merge asked for, armed or
# landed through this system and for each merge found made without it, in the
# project journal of the repository's main checkout; and whether the trail
# shows the system asked for or landed a PR's merge.
jiv_area(
  DEPS backlog/pr_link backlog/pr_url base/json_text base/text home/paths journal/event_store merge/authorized_merge
  DEPS plans/decision_trace plans/law_match registry/self
  LIBS nlohmann_json::nlohmann_json)
