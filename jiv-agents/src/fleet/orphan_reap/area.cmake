# The orphan reap: compiled test binaries that lost their test runner (adopted,
# or drowning in defunct children, confirmed by their build directory's cache
# tag, past the minimum age) and mux servers adopted by init whose owner lease
# names a dead owner; the `orphan-reap` verb that lists or kills them, and the
# daemon sweep's pass that kills and journals the test binaries.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text config/agents_config journal/event_store journal/events loops/tick_ledger
  DEPS os/bounded_cmd os/census os/env os/process_owner os/process_proof
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
