# The mux activity feed: its pages (the event record read strictly from the
# feed verb's JSON array, the filter the verb applies and its flags, the
# bounded child run with one line per failure), the search fields of an event
# with the page filter, the panel's state (the paging window, the fetch and how
# a page lands, the two orders, the header and cells) with its keys and search,
# and the rows of the event detail popup.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text board/backlog_model board/search_query board/search_sessions mux/admission mux/clipboard
       mux/input mux/links mux/rows mux/settings mux/styled mux/view mux/wire
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
# The fetch tests run the real jiv with the front end stand-in.
jiv_runs_programs(test_mux_feed)
if(TARGET test_mux_feed)
  add_dependencies(test_mux_feed fake_jiv-py)
endif()
