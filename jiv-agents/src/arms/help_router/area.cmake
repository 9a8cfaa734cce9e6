# The help router sweep: once a minute due wait and budget reminders are sent
# to the waiting sessions, and help handed or queued to a holder who never
# read it climbs one rung of the owner ladder, up to a user question.
jiv_area(
  DEPS base/text base/time_text claims/store daemon/context drivers/claude evidence/scrape fleet/burn_watch home/paths
  DEPS journal/event_rows journal/event_store needs/distress
  LIBS nlohmann_json::nlohmann_json Threads::Threads)
# The user question is filed through the `jiv` stand-in.
if(TARGET test_arms_help_router)
  add_dependencies(test_arms_help_router fake_jiv)
endif()
