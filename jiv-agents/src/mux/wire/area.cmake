# The mux wire: the length-prefixed frame every mux conversation travels in, its
# blocking reader and writer, the byte-by-byte frame assembler an event loop
# feeds, the four message enumerations with the records they carry, the wire
# versions with the attach check, and where the mux finds its state root, its
# session sockets and its own state files.
#
# The build runs compile_messages (built on the table reader alone) over the
# shipped message table: the table must load, or the build fails, and its checked
# rows are compiled in, so the codec walks arrays and never parses the table.
set(_mw ${CMAKE_CURRENT_LIST_DIR})
jiv_area(
  DEPS base/codegen base/json_text base/result base/text base/version config/agents_config home/paths mux/records
       home/state_layout os/atomic_file os/env
  EXCLUDE ${_mw}/table_text.cpp)

add_library(jiv_mux_wire_reader OBJECT ${_mw}/table_text.cpp)
target_sources(jiv_mux_wire PRIVATE $<TARGET_OBJECTS:jiv_mux_wire_reader>)
target_include_directories(jiv_mux_wire_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_mux_wire_reader PUBLIC jiv_base_result)
jiv_use_pch(jiv_mux_wire_reader)
jiv_table_tool(jiv_compile_messages SOURCE ${_mw}/tool/compile_messages.cpp READER jiv_mux_wire_reader
  INPUT ${_mw}/data/messages.tsv OUTPUT mux_messages.cpp OUTVAR _messages_compiled
  COMMENT "Checking and compiling the mux message table")
jiv_generated_sources(jiv_mux_wire ${_messages_compiled})
