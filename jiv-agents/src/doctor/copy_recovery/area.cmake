# `jiv doctor event recover --copy-store`: an event store rebuilt from an offline
# copy of a damaged one, into a new directory beside a report; the capture
# proven quiescent by two file stamps, every table copied whole and its digest
# compared, the ingest cursors reset, the candidate checked twice.
#
# Departure: the copy's schema text is outside input, so each row is prepared as
# one CREATE statement of its own kind and name, under an authorizer that keeps
# it to the main database, on defensive connections. The schema stays trusted: the
# store's own indexes call json_extract, which an untrusted schema refuses here.
jiv_area(
  DEPS base/digest base/json_text base/result base/text home/paths os/entropy store/store_conn
  LIBS SQLite::SQLite3 nlohmann_json::nlohmann_json
  # The tests make real event stores.
  DEPS base/testkit journal/event_store)
