# The shell-command guards of the Bash tool: pipeline stages and command heads,
# the pipe, test-run and bin-install guards, the refusal streak and the
# pre-tool-use Bash hook that runs them together.
jiv_area(
  DEPS base/json_text base/text base/time_text config/agents_config home/paths hooks/core hooks/lead_guard journal/event_store os/atomic_file os/env os/safe_read base/digest
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_lead_guard_testing jiv_hooks_core_testing)
