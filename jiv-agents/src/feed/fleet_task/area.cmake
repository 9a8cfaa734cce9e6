# Fleet tasks: small open items a named producer (the lane) raises about one
# working directory for the operator, kept as rows of the operator questions
# journal and folded afresh on every read, changed under a lock beside the
# journal; the org board's task objects; and the `fleet-task` door.
jiv_area(
  DEPS base/json_text base/result base/std_streams base/text base/time_text home/paths journal/event_store os/entropy os/file_lock os/safe_read spawn/gate
  LIBS nlohmann_json::nlohmann_json)
# The door's concurrency test runs the program.
if(TARGET test_feed_fleet_task)
  add_dependencies(test_feed_fleet_task jiv-agents)
endif()
