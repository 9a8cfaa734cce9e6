# The event rules: the embedded rule table, its predicates, their evaluation at
# stop with the per-session cursor and the fires ledger, and the `rules` verb.
#
# The build runs compile_rules (built on the table reader alone) over the shipped
# table: the table must load, or the build fails, and its checked rows are compiled
# in, so that a stop gets the table without parsing TOML at run time.
set(_er ${CMAKE_CURRENT_LIST_DIR})
jiv_area(
  DEPS base/codegen base/json_text base/result base/text base/time_text config/agents_config evidence/scrape home/paths hooks/core journal/event_store os/safe_read plans/decision_trace registry/identity registry/state
  LIBS nlohmann_json::nlohmann_json
  EMBED event_rules_toml=data/event_rules.toml
  EXCLUDE ${_er}/table_text.cpp)

# The library takes the reader's object instead of compiling it again.
add_library(jiv_hooks_rules_reader OBJECT ${_er}/table_text.cpp)
target_sources(jiv_hooks_rules PRIVATE $<TARGET_OBJECTS:jiv_hooks_rules_reader>)
target_include_directories(jiv_hooks_rules_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_hooks_rules_reader PUBLIC jiv_base_result jiv_base_text jiv_config_agents_config fmt::fmt)
jiv_use_pch(jiv_hooks_rules_reader)
jiv_table_tool(jiv_compile_rules SOURCE ${_er}/tool/compile_rules.cpp READER jiv_hooks_rules_reader
  INPUT ${_er}/data/event_rules.toml OUTPUT event_rules_rows.cpp OUTVAR _rules_compiled
  COMMENT "Checking and compiling the event rule table")
jiv_generated_sources(jiv_hooks_rules ${_rules_compiled})
