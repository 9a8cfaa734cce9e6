# The succession transaction of a team hand-off: the announcement to every live
# session and the journal events of its moves.
jiv_area(
  DEPS base/json_text base/result base/text home/paths plans/plans_path journal/events mail/announce teams/names teams/territory registry/state journal/event_store protocol/wire
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_journal_event_store_testing)
