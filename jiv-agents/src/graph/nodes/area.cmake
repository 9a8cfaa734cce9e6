# What a node means to the rest of the system: references to a node, the node a
# spawn works on and its directory, where a node's request came from, the git
# branches of a node's work, dispatch and difficulty fields, and the territories
# the active-backlog drive may work on.
jiv_area(
  DEPS base/json_text base/result base/text graph/api graph/model graph/store home/paths registry/identity
  # Dispatch verb tokens in spawn seeds and dispatch fields; the git refs of node branches.
  DEPS harness/provider os/bounded_cmd os/safe_read
  # The drive's configuration: the config lookup and the affirmative reading of its flags.
  DEPS config/agents_config teams/territory)
