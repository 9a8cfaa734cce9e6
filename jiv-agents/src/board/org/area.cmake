# The org board of a lead's scope as its stop decision reads it, and the board
# document the check-in reads whole (the `board` verb prints it), with the
# records every board source shares: the sources read on the calling thread
# (claims, driver rows), the slow ones read side by side under the one source
# deadline, and the rows a hold keeps back.
jiv_area(
  DEPS backlog/ready backlog/undispatched backlog/worked base/json_text base/result base/std_streams base/text base/time_text
  DEPS board/budget board/claims board/classify board/pr_reads board/queues board/scope board/stranded
  DEPS claims/store config/agents_config evidence/truth_record feed/fleet_task graph/store home/paths loopcheck/reads
  DEPS journal/event_store needs/held os/env os/safe_read registry/identity registry/row registry/state spawn/gate teams/territory
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
