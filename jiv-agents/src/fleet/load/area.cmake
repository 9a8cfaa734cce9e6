# The fleet capacity fold: the machine's load history and what the fleet ran,
# folded into the report the fleet page shows.
jiv_area(
  LIBS nlohmann_json::nlohmann_json
  # The `intel --fleet` refusal while the fold is a least form.
  DEPS cli/pending)
