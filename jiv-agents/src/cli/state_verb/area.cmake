# The `state` verb: where a project's named state files live, and the routing of
# its sub-verbs (state-root migration, id minting, plan directories); the
# question and escalation page directories follow the notes vault.
jiv_area(
  DEPS base/text home/paths home/state_layout home/state_migrate needs/escalation os/env plans/plans_dirs plans/plans_path registry/identity registry/state)
