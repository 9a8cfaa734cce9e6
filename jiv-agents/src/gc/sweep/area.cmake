# What the session sweep reads of the work graph: the backlog node rows of the
# graph that belongs to an agents home, the one-pass view of them every
# retirement decision looks up, the open-PR guard, and the settling of open
# `execute` entries whose work has shipped.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text graph/api graph/store home/paths
  DEPS os/env os/safe_read os/entropy
  DEPS attribution/node_route attribution/reap_render backlog/promise drivers/claude gc/additional_prs loops/tick_ledger registry/cleanup
  DEPS registry/identity registry/row
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
