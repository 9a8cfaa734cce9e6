# The PR nudge ladder's decision core: the per-session ladder state, the loop
# pause and merge-order holds, the one PR status read, the decision, and the
# runner of the status read and the daemon's rungs.
jiv_area(
  DEPS base/json_text base/text fleet/incident gc/sweep graph/store home/paths loopcheck/reads os/safe_read
  DEPS plans/decision_index
  DEPS pr_status/door
  LIBS nlohmann_json::nlohmann_json)
