# The draft-to-ready door: a draft-making `gh` command is refused unless an
# operator law permits a draft for that pull request, and a draft is turned
# ready (and the attempt journaled) unless a law spares it or the rule is off.
jiv_area(
  DEPS backlog/pr_link base/json_text base/text base/time_text config/agents_config feed/operator_witness home/paths
  DEPS journal/event_store journal/events merge/provenance os/bounded_cmd plans/decision_index plans/law_match
  LIBS nlohmann_json::nlohmann_json)
