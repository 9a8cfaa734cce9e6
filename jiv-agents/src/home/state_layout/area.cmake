# The shipped state layout table, the layout migration fence, and the mux state
# files' placement with their start-up move.
#
# The build runs compile_layout (built on the table reader alone) over the shipped
# table: the table must load, or the build fails, and its checked rows are compiled
# in, so that placing a state file never parses the table at run time. The text
# stays embedded for the test that the compiled rows are the table's.
set(_sl ${CMAKE_CURRENT_LIST_DIR})
jiv_area(
  DEPS base/codegen base/result base/text home/paths os/env os/file_lock os/safe_read
  LIBS fmt::fmt
  EMBED state_layout_tsv=data/state_layout.tsv
  EXCLUDE ${_sl}/table_text.cpp)

# The library takes the reader's object instead of compiling it again.
add_library(jiv_home_state_layout_reader OBJECT ${_sl}/table_text.cpp)
target_sources(jiv_home_state_layout PRIVATE $<TARGET_OBJECTS:jiv_home_state_layout_reader>)
target_include_directories(jiv_home_state_layout_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_home_state_layout_reader PUBLIC jiv_base_result jiv_base_text)
jiv_use_pch(jiv_home_state_layout_reader)
jiv_table_tool(jiv_compile_layout SOURCE ${_sl}/tool/compile_layout.cpp READER jiv_home_state_layout_reader
  INPUT ${_sl}/data/state_layout.tsv OUTPUT state_layout_rows.cpp OUTVAR _layout_compiled
  COMMENT "Checking and compiling the state layout table")
jiv_generated_sources(jiv_home_state_layout ${_layout_compiled})
