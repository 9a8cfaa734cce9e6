# The first check arm: once a minute every first-check record past its deadline
# is judged against the newborn's signs of life (its own node claim, new tool
# calls, assistant output, a moved commit); without one its parent is mailed
# the evidence, at most twice; closed records go a day after the birth.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store daemon/context daemon/tool_activity
  DEPS evidence/scrape fleet/burn_watch mail/inject os/safe_read registry/row registry/state session/first_check
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
