# What recording a decision does to the merge of a pull request: an operator's
# hold switches off the auto-merge armed on it; whether a pull request comes
# from outside the repository's own people (its origin cached per PR, the cache
# trusted only to refuse); and whether the operator holds it by a live law, or
# by a hold that a ruling not written in an attended operator turn superseded.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config evidence/scrape feed/operator_witness home/paths merge/grants
  DEPS merge/holds os/bounded_cmd plans/decision_index
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_merge_holds_testing)
