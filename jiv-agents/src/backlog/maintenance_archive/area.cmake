# `backlog archive` and `backlog unarchive`: the sweep of old terminal nodes
# into archive residency (same store, left out of default reads), its holds,
# the stale postmortem receipts it retires, the soft edges it strips, its
# journal event, and the verb that brings one node back.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text graph/api graph/db graph/model graph/nodes graph/share graph/store
       journal/event_store journal/events store/store_conn
  LIBS fmt::fmt nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
