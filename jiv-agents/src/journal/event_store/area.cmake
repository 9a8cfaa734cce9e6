# The event store (events.db): schema, validation, coverage, observation windows,
# lost rows, append, journal import, queries, journal text and retention; the
# export and prune of a whole store for the doctor command line.
jiv_area(
  DEPS base/digest base/json_text base/regex base/result base/text base/time_text home/paths home/state_layout os/atomic_file os/env os/file_id os/private_mode os/safe_read store/store_conn
  LIBS SQLite::SQLite3 Threads::Threads fmt::fmt nlohmann_json::nlohmann_json
  EMBED events_schema_json=data/events_schema.json
  TEST_LIBS jiv_base_time_text_testing)
# Where each event type's rules lie in the schema, so a program reads only the types it journals.
jiv_embed_members(jiv_journal_event_store events_schema_types ${CMAKE_CURRENT_LIST_DIR}/data/events_schema.json
                  event_types journal/event_store/internal/member_index.h)
