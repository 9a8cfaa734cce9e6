# `jiv doctor event signals`: the warning signs in a store's recent rows (bursts,
# spikes, failing control-plane arms, daemon restarts), each read through the
# (type, ts_ms) index, beside what the store has pruned in its last days.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text journal/event_store mux/journal store/store_conn
  LIBS nlohmann_json::nlohmann_json
  DEPS base/testkit)
jiv_runs_programs(test_doctor_event_signals)
