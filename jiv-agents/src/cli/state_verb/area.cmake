# The `state` verb: where a project's named state files live, and the routing of
# its sub-verbs (state-root migration, id minting, plan directories).
jiv_area(
  DEPS base/text home/paths home/state_layout home/state_migrate os/env registry/identity registry/state)
