# The registry doors: registry-commit, registry-json and pending-session-row.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config graph/api home/paths home/state_layout os/env os/process_proof os/safe_read registry/state
  LIBS fmt::fmt
  DEPS registry/row registry/receipt)
