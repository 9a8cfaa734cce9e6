# What the session sweep reads of the work graph: the backlog node rows of the
# graph that belongs to an agents home, the one-pass view of them every
# retirement decision looks up, the open-PR guard, the settling of open
# `execute` entries whose work has shipped, and the staging and commit of a
# retirement with the words of every hold.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text graph/api graph/db graph/store home/paths store/store_conn
  DEPS os/env os/safe_read os/entropy
  DEPS attribution/node_route attribution/reap_text backlog/promise drivers/claude gc/additional_prs loops/tick_ledger registry/cleanup
  DEPS registry/identity registry/row
  # Retiring a row: its receipt, the stops that prove its end, its harness and
  # mux surfaces, the registry removal and the bookkeeping a removal owes.
  DEPS daemon/probes feed/fleet_task gc/claude_stop gc/hold gc/native gc/phase_close journal/events registry/receipt
  DEPS registry/state resume/pane_stop resume/wake spawn/gate
  # The batched age probe of many rows.
  DEPS evidence/truth_probe
  # The state-file reap: the claims root, the configured roots and retentions,
  # one descriptor per file it checks.
  DEPS claims/store config/agents_config os/fd
  # The run over the registry: the adopted-row tests, the planning lane, the
  # attended check, build waits, live lead manifests and the pid probe.
  DEPS attribution/planning_lane evidence/attended fleet/test_run gc/adopt gc/inventory os/process_proof teams/lead_state
  # The real sweep frees the claims of dead cargo runs after it.
  DEPS base/std_streams claims/verbs
  # The mux tab prune: one flight among concurrent callers, `jiv` run bounded.
  DEPS claims/flight evidence/scrape loopcheck/reads
  # The retirement tests read back what the commit journaled.
  DEPS journal/event_store
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
