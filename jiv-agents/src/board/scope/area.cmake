# The org board's view of the configured projects: which names and short names
# stand for which project, where the graph store lies and where the
# operator's lane file is, which repositories the projects live in, and what
# a lead manifest says.
jiv_area(
  DEPS base/json_text base/result base/text config/agents_config home/paths home/state_layout os/env
  LIBS nlohmann_json::nlohmann_json)
