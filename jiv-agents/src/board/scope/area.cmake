# The org board's view of the configured projects: which names and short names
# stand for which project.
jiv_area(
  DEPS base/result config/agents_config)
