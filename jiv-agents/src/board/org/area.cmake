# The org board of a lead's scope as its stop decision reads it, and the board
# document the check-in reads whole (the `board` verb prints it), with the
# records every board source shares.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text board/budget board/queues board/scope
  DEPS claims/store config/agents_config feed/fleet_task graph/store home/paths loopcheck/reads needs/held spawn/gate teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
