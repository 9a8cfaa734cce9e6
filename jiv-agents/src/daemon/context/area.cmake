# What every daemon service shares: the context built at start-up, the journal
# emitter, and the registry reads and row-identity checks the handlers use.
jiv_area(
  DEPS base/json_text base/result base/revision_cache base/text base/time_text client/rpc home/paths home/state_layout os/census os/env os/file_id protocol/wire registry/state store/store_conn
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing
  DEPS registry/row
  # The held-claim map reads claim records.
  DEPS claims/store)
