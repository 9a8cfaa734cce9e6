# The shell-command guards of the Bash tool: pipeline stages and command heads,
# the pipe, test-run and bin-install guards, the refusal streak and the
# pre-tool-use Bash hook that runs them together; and the diff budget, the
# subagent worktree guard and the send-message guard.
jiv_area(
  DEPS fleet/test_run base/json_text base/shell_lex base/text base/time_text config/agents_config home/paths hooks/core hooks/lead_guard journal/event_store os/atomic_file os/env os/safe_read base/digest claims/store home/state_layout mail/chats mail/control_drain os/bounded_cmd registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_lead_guard_testing jiv_hooks_core_testing)
