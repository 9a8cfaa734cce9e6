# The operator's `reap` verb: its four modes chosen from the words given, the
# argument rules with their refusals, and the state-file reap run and printed
# through the reap report. The work is the GC areas' own; the verb only orders
# and prints it.
jiv_area(
  DEPS attribution/reap_release attribution/reap_render base/json_text base/text base/time_text config/agents_config
  DEPS gc/inventory gc/sweep gc/verify home/paths journal/events teams/team_reap
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
