# The lead guard's module: the lead delegation guard with its harness wire
# forms (the shell command lexer it reads commands through is base/shell_lex).
jiv_area(
  DEPS base/json_text base/shell_lex base/tail base/text config/agents_config home/paths hooks/core hooks/stop os/env os/safe_read registry/state teams/lead_state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_core_testing
  DEPS registry/row)
