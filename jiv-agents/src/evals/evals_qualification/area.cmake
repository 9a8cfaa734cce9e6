# Release qualification: the eval history folded against a release manifest,
# its text report and whether the release qualifies.
jiv_area(
  DEPS base/json_text evals/eval_attempt
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
