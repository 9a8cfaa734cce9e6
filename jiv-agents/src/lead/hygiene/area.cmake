# Lead hygiene: a lead's transcript read into a flat list of entries (tool uses
# and messages) and judged against the five rules of good lead conduct. Pure
# computation over text; the one file it reads is bounded at 4 MiB.
jiv_area(
  DEPS base/json_text base/regex base/result base/text os/safe_read session/activity_fold
  LIBS nlohmann_json::nlohmann_json)
