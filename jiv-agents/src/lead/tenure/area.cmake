# The verdict on a lead's tenure: the journals' own lead events, the stores'
# coverage of the tenure, the check-in expectation, the compaction count, the
# term and the hygiene checks, folded into four bounds and one verdict word.
# It sits above the verdict inputs so the stop hook's readers below them never
# reach the hygiene checks.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths journal/event_store
  DEPS drivers/claude lead/hygiene lead/termination lead/verdict session/compaction teams/names
  # Its tests seed the backlog graph and the registry the inputs read.
  DEPS board/scope graph/store registry/state store/store_conn
  LIBS nlohmann_json::nlohmann_json
  TEST_LIBS jiv_base_time_text_testing)
