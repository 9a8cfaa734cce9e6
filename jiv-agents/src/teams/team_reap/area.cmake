# The team reap: lead manifests whose holder is provably dead past the team
# window vacated (the dead rows' role fields cleared in one registry
# transaction, the manifest removed under its lock, the vacate journaled, the
# inheritor named), stale pending successions reverted and dead team names
# pruned; and the readings of a team's lead the org view shares: the manifest
# window, the holder verdict from the Claude roster and the transcript's age.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text config/agents_config drivers/claude gc/native
  DEPS home/paths journal/events os/file_lock registry/row registry/state teams/lead_state teams/names
  DEPS teams/succession teams/territory
  # The tests read back what a vacate journaled.
  DEPS journal/event_store
  LIBS fmt::fmt
  TEST_LIBS jiv_base_time_text_testing jiv_journal_event_store_testing)
