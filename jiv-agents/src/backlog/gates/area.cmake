# The store's write gates of node rows: the public title gate, the epic cap and
# open-work load, the open-idea cap and idea load, the done-evidence gate, and
# the install that fills the graph store's gate slots with them.
jiv_area(
  DEPS graph/store backlog/ready base/regex base/text
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
