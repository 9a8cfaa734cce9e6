# The daemon's OTLP log receiver: a loopback HTTP/1.1 endpoint for JSON log
# exports at /v1/logs, its port record, and the hand-over of each body to the
# telemetry store's ingest on the daemon's blocking pool.
jiv_area(
  DEPS base/text config/agents_config os/atomic_file store/store_conn telemetry/otel_ingest
  LIBS Boost::headers Threads::Threads
  TEST_LIBS jiv_telemetry_otel_ingest_testing)
# The benchmark serves through the tests' in-process receiver and client.
if(TARGET bench_otel_receiver)
  target_link_libraries(bench_otel_receiver PRIVATE jiv_telemetry_otel_receiver_testing)
endif()
