# `backlog freshness`: whether a node's work is already on origin/main, whether
# the files its text cites changed there since it was filed, and whether the
# files a plan cites still stand as they did at the plan's recorded base; one
# verdict event journaled, nothing else written.
jiv_area(
  DEPS backlog/note_stale base/json_text base/result base/text base/time_text graph/api graph/store home/paths journal/events
       os/bounded_cmd os/env os/safe_read
  LIBS nlohmann_json::nlohmann_json)
