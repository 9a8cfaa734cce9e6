# The stream lane of jiv-agents-worker: one headless Claude child in stream-JSON
# mode behind the agent's worker.sock (bound 0600 in a 0700 directory, peers of
# another user refused), its frame log, the permission answers it gives the
# child, its state file, session claim, idle release and end records.
jiv_area(
  DEPS base/json_text base/result base/text claims/store daemon/recovery home/paths journal/event_store journal/events os/bounded_cmd
       os/safe_read protocol/wire registry/row registry/state
  LIBS Boost::headers Threads::Threads)
jiv_runs_programs(test_worker_stream)
add_dependencies(test_worker_stream fake_claude)
# The benchmark starts the claude stand-in.
if(TARGET bench_stream_lane)
  add_dependencies(bench_stream_lane fake_claude)
endif()
