# The live laws a question meets at intake: the exact tier (a law on the asked
# subject or node, or a subject whose words the question spells out) and the
# nearby tier with its refusal text.
jiv_area(
  DEPS base/result base/text
  # The project's events journal.
  DEPS home/paths os/env
  # A decision's id, the root its reads run in, its time stamp and the store of them.
  DEPS os/bounded_cmd os/entropy plans/decision_index
  LIBS nlohmann_json::nlohmann_json)
