# The way out of the legacy progress-notes lists: their census and fingerprint,
# the migration of each node's notes into the note journal under a manifest
# (each row written whole under the graph lock, its journal appends made under
# the same lock), the import of review findings kept only in event journals,
# and the `backlog notes` verb with its history and findings readers.
jiv_area(
  DEPS backlog/note_stale base/digest base/json_text base/result base/text base/time_text graph/api graph/db graph/model
       graph/store graph/writes journal/event_store os/safe_read
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
