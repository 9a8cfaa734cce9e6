# Ending the process behind a pane-hosted row with proof: which process a stop
# may signal and what proves it is the row's (its own recorded pid, else the
# process that holds the harness session now: Claude's session records and
# roster, the holders of a Codex rollout file), the mux pane commands it runs
# through the `jiv` program, and the confirmed stop itself.
jiv_area(
  DEPS base/json_text base/result base/text claims/store drivers/claude evidence/scrape gc/inventory gc/native home/paths os/bounded_cmd os/env os/process_proof registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  DEPS registry/row)
