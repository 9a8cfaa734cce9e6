# The lead beat that applies to a harness: the configured word, else its row's.
jiv_area(
  DEPS harness/capabilities config/agents_config claims/store base/result
  # The tests clear the session markers a harness running the suite would leave.
  DEPS registry/identity)
