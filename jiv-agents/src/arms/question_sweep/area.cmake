# The question sweep arm: at most every six hours while it succeeds, operator
# questions whose node is closed, fleet tasks whose node is done or superseded
# and legacy machine-made questions are closed, as one `question_sweep` event.
jiv_area(
  DEPS base/result base/text base/time_text daemon/context feed/fleet_task home/paths journal/event_store
  DEPS journal/events needs/held needs/inbox os/atomic_file spawn/gate
  LIBS nlohmann_json::nlohmann_json)
