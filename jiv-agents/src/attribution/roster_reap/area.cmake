# The roster reap: its verdicts on the rows of the harness's own background-agent
# listing, the summary of one run, and the report printed from that summary.
jiv_area(
  DEPS config/agents_config
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
