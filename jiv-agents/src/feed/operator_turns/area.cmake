# The operator-turn queue of a session: the incremental capture of the turns the
# operator typed from its transcript, their acknowledgement in the session's ack
# ledger, the queue's pure pieces, the compaction verb's operator-turns and ack
# sub-verbs, and the depth and stand-down queries other areas ask.
jiv_area(
  DEPS base/digest base/json_text base/regex base/result base/std_streams base/text base/time_text config/agents_config
       drivers/claude drivers/codex evidence/provenance home/paths journal/event_store os/atomic_file os/env
       os/private_mode registry/identity registry/self
  LIBS nlohmann_json::nlohmann_json)
