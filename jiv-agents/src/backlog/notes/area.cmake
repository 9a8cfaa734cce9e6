# The note verb's native door (`backlog note --graph`): its grammar and route
# order, the thread note and the guarded clear of a node's current state, the
# writer's identity stamped on notes and comments, and the pointer sent to a
# node's claim holder through this program's own mail injection.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text claims/store graph/api graph/db graph/model graph/store graph/writes home/paths journal/event_store loopcheck/engine loopcheck/reads os/census os/env os/safe_read registry/identity registry/self store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
