# The lead guard's module: the shell command lexer every shell guard reads
# commands through, the files a shell command writes, and the lead delegation
# guard with its harness wire forms.
jiv_area(
  DEPS base/json_text base/text config/agents_config home/paths hooks/core hooks/stop os/env os/safe_read registry/state teams/lead_state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_core_testing
  DEPS registry/row)
