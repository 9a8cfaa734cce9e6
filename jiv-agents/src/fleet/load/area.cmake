# The fleet capacity fold: the machine's load history and what the fleet ran,
# folded into the report the fleet page shows, and the `intel --fleet` verb.
jiv_area(
  DEPS backlog/scoreboard base/json_text base/regex base/result base/text base/time_text board/rundown config/agents_config
       drivers/claude feed/fleet_page fleet/report graph/db graph/store home/paths home/state_layout intel/records
       journal/event_store lead/eval rundown/page session/activity_fold spawn/gate
  # The benchmark seeds a registry row whose space holds the third journal.
  DEPS registry/row registry/state
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
