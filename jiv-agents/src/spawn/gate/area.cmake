# The spawn admission gate: fixed checks, the admission queue under the gate
# mutex, the load axes (memory, swap, CPU share, live slots, provider lanes) and
# the spawn-gate verb; the provider capacity snapshot over the sessions' transcripts
# and the provider-cap verb.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store config/agents_config drivers/claude drivers/codex board/budget evidence/scrape fleet/capacity fleet/incident harness/capabilities home/paths journal/event_store journal/events os/atomic_file os/bounded_cmd os/census os/env os/machine os/safe_read protocol/wire registry/state spawn/phase store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp
  TEST_LIBS jiv_os_machine_testing jiv_base_time_text_testing
  DEPS registry/row loopcheck/watch_expiry
  # The territory and blueprint caps, the lead share and succession, the schema stamp.
  DEPS base/version board/scope registry/identity teams/settle teams/territory
  # A compacting session holds its lane.
  DEPS session/compaction
  # The tests write a backlog.
  DEPS graph/store
  # Reservation tests seed claim rows directly.
  TEST_LIBS jiv_claims_store_testing)
