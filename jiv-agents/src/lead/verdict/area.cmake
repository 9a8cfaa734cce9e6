# Lead verdict inputs: the team a lead command speaks for, from its scope or
# from the registry row of the session that runs it.
jiv_area(
  DEPS base/result base/text claims/store registry/row registry/state teams/lead_state teams/territory
  # The compaction ceiling a lead is read against.
  DEPS config/agents_config
  # The history form of `lead-history`, over the check-in scan.
  DEPS home/paths lead/termination
  # The stop hook's missed-beat row.
  DEPS base/json_text base/time_text checkin/records
  # The verdict inputs: the backlog anchor and its rows, the tracker backend, the manifest read.
  DEPS board/scope graph/api graph/store os/safe_read
  # Its tests read the beat back from the journal.
  DEPS journal/event_store
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
