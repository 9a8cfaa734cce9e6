# The one query language of every search box: its key table, the parser that
# turns a query text into AND groups of OR terms, and the help the boards show.
# Pure, so that the mux client, the feed and the web board can all use it.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text
  LIBS nlohmann_json::nlohmann_json)
