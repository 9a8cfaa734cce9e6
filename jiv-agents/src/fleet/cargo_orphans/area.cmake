# The owners of an admitted cargo, recorded on its claims, and the release of a
# slot claim whose owner chain has died or that was held past the hold cap.
jiv_area(
  DEPS base/text claims/store os/census os/env
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_claims_store_testing)
# The release's tests signal a real cargo stand-in and its compile child.
if(TARGET test_fleet_cargo_orphans)
  jiv_runs_programs(test_fleet_cargo_orphans)
endif()
