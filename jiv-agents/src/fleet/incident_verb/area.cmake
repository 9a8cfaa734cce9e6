# The operator's `fleet-incident` verb: stop and clear the global breaker or
# one aimed at a session or territory, check one scope by exit code, and show
# the breaker with its targets.
jiv_area(
  DEPS base/json_text base/result base/text board/scope claims/incident fleet/incident fleet/test_hold home/paths
  DEPS base/time_text graph/store registry/state resume/routes teams/territory
  LIBS nlohmann_json::nlohmann_json fmt::fmt)
# The verb's tests run the real jiv-agents.
if(TARGET test_fleet_incident_verb)
  jiv_runs_programs(test_fleet_incident_verb)
endif()
