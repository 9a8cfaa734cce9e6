# Whether a Codex worker's sandbox, with the system's grants, lets it write in its
# roots, reach GitHub and update git refs: the `sandbox-probe` door.
jiv_area(
  DEPS base/json_text base/shell_quote base/text cli/door drivers/codex harness/provider os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
# The tests run the probe through the codex and gh stand-ins and the built jiv-agents.
if(TARGET test_harness_sandbox_probe)
  add_dependencies(test_harness_sandbox_probe jiv-agents fake_codex fake_gh)
endif()
