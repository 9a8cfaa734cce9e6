# What recording a decision does to the merge of a pull request: an operator's
# hold switches off the auto-merge armed on it; whether a pull request comes
# from outside the repository's own people (its origin cached per PR, the cache
# trusted only to refuse); and whether the operator holds it by a live law.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config evidence/scrape merge/grants merge/holds os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_merge_holds_testing)
