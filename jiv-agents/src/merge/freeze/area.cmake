# Merge freezes: the record in the agents home (written atomically, proven by
# its own read-back), its verdict for one PR, the freeze operations of the
# authorized-merge door (set, clear, check), an agent's clear counted only in an
# attended operator turn, and the refusal the door prints before it walks a
# merge while a freeze stops it.
jiv_area(
  DEPS base/json_text base/text base/time_text feed/operator_witness home/paths os/atomic_file os/safe_read
  DEPS registry/identity registry/self
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
