# The agent.stop verb: the lane a row's agent runs in is asked to end it, the
# end is confirmed by evidence (a host socket down, captured processes gone),
# and only then is the row marked exited with its stop record.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text daemon/blocking daemon/context daemon/probes drivers/claude home/paths mail/header os/census os/process_proof os/safe_read protocol/wire registry/state resume/pane_stop resume/wake
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row)
