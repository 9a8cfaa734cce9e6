# The operator-turn capture behind the compaction verb's operator-turns and ack
# sub-verbs; only their refusal until the activity feed lands. Where turns are
# captured, and the stand-down turns pending for a session (none yet).
jiv_area(
  DEPS base/result base/std_streams config/agents_config os/env)
