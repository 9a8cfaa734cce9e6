# Work that no longer moves: `jiv` verbs running far past their time-out, and
# claims held for minutes by a process that is gone, each with its one-line
# text and, where it is safe to give, the command that releases the claim.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store home/paths loops/tick_ledger os/bounded_cmd os/env
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
