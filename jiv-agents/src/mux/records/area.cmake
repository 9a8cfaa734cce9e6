# The records the mux surfaces exchange about agents, panes and layouts: agent
# rows and their answerable prompts, layout specs and slots, launch requests,
# pane placements and their resolutions, pane listings and the layout broadcast;
# each from one key table that its writer and both readers walk, with the few
# checks, rules and lookups that act on them.
#
# The build runs compile_records (built on the table reader alone) over the
# shipped key tables: a table the reader refuses, or a row whose type is not its
# member's, fails the build.
set(_mr ${CMAKE_CURRENT_LIST_DIR})
jiv_area(
  DEPS base/codegen base/digest base/json_text base/result base/text
  EXCLUDE ${_mr}/internal/table_text.cpp)

add_library(jiv_mux_records_reader OBJECT ${_mr}/internal/table_text.cpp)
target_sources(jiv_mux_records PRIVATE $<TARGET_OBJECTS:jiv_mux_records_reader>)
target_include_directories(jiv_mux_records_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_mux_records_reader PUBLIC jiv_base_result)
jiv_use_pch(jiv_mux_records_reader)
jiv_table_tool(jiv_compile_records SOURCE ${_mr}/tool/compile_records.cpp READER jiv_mux_records_reader
  INPUT ${_mr}/data/records.tsv OUTPUT mux_records_tables.cpp OUTVAR _records_compiled
  COMMENT "Checking and compiling the mux record tables")
jiv_generated_sources(jiv_mux_records ${_records_compiled})
