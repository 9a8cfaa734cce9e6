# The agent rows the mux shows: the attach and resume forms with the operator's
# overrides, the isolated accounts, and the host identity the claim marks are
# judged by.
jiv_area(
  DEPS backlog/org_titles base/json_text base/result base/text base/time_text claims/store config/agents_config drivers/claude drivers/pi harness/capabilities
       home/paths journal/event_store mail/inject mux/connections mux/session mux/records mux/store os/census os/env os/process_proof os/safe_read protocol/wire
       registry/row registry/state
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)

