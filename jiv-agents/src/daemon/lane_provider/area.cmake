# The daemon's per-harness knowledge: the provider table and its lookup by name,
# the terminal grid that renders a pane's output to a screen snapshot, and the
# readiness detectors that judge from that screen whether a harness waits for input.
jiv_area(
  DEPS base/json_text base/result base/text
  # The reachability probes read the harnesses' own stores.
  DEPS drivers/opencode drivers/pi home/paths os/bounded_cmd os/env
  # The command lines begin with the contract's forms and reuse the Codex sandbox grants.
  DEPS drivers/codex_exec harness/capabilities harness/provider
  LIBS fmt::fmt vterm nlohmann_json::nlohmann_json)
