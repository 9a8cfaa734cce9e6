# The live laws a question meets at intake: the exact tier (a law on the asked
# subject or node, or a subject whose words the question spells out) and the
# nearby tier with its refusal text.
jiv_area(
  DEPS base/text
  # The project's events journal.
  DEPS home/paths os/env)
