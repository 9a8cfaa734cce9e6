# Team settling: who holds a scope when a lead is spawned for it, whether the
# spawn may take the team over, and the team-name effect of the applied outcome.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/scope home/paths loops/lead os/env registry/launch registry/state teams/name_draw teams/names teams/succession
  LIBS nlohmann_json::nlohmann_json
  # The tests read the succession events back from the journal.
  DEPS journal/event_store
  DEPS registry/row registry/select)
