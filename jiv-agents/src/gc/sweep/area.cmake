# What the session sweep reads of the work graph: the backlog node rows of the
# graph that belongs to an agents home, and the one-pass view of them every
# retirement decision looks up.
jiv_area(
  DEPS base/json_text base/result base/text graph/api graph/store home/paths home/state_layout os/env os/safe_read
  DEPS backlog/promise gc/additional_prs loops/tick_ledger registry/cleanup registry/identity registry/row
  LIBS nlohmann_json::nlohmann_json)
