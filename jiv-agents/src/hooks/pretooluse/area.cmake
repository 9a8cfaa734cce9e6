# The pre-tool-use Bash hook: the shell guards of the preset, the plugin tree's
# guard scripts and the effect gate in one process, one joined block.
jiv_area(
  DEPS base/json_text base/shell_lex base/text base/time_text claims/store config/agents_config gates/effect harness/provider home/paths hooks/core hooks/guards hooks/lead_guard journal/event_store os/bounded_cmd os/env registry/launch
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_hooks_lead_guard_testing jiv_hooks_core_testing)
