# The org board's view of the configured projects: which names and short names
# stand for which project, where the graph store lies and where the
# operator's lane file is.
jiv_area(
  DEPS base/result config/agents_config home/paths home/state_layout os/env)
