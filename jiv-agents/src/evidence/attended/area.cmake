# The attended hold of the session sweep: a session a person typed into in the
# last fifteen minutes is held, its transcripts read with the mail bus so that
# relayed mail and harness turns do not count as typing.
jiv_area(
  DEPS base/time_text evidence/provenance gc/hold mail/control_drain os/safe_read
  LIBS nlohmann_json::nlohmann_json)
