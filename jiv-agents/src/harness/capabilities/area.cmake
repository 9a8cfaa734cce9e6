# The harness capability contract: the canonical TOML document, its strict reader,
# row validation, lookups and renderers.
#
# The build runs pack_contract (built on the reader alone) over the canonical
# document: the document must load, or the build fails, and its checked records are
# embedded in packed form, so that programs get the packaged contract without
# parsing TOML at run time.
#
# The area's units call their own quoted() qualified: with a std::string argument an
# unqualified call would find std::quoted by argument lookup wherever <iomanip> is
# visible (the precompiled header has it through <filesystem> and nlohmann/json).
set(_hc ${CMAKE_CURRENT_LIST_DIR})
set(_hc_reader ${_hc}/decode.cpp ${_hc}/validate.cpp ${_hc}/contract.cpp ${_hc}/json_form.cpp ${_hc}/packed.cpp
  ${_hc}/dispatch_resolve.cpp)
# Test helpers of the same name as in the other tests keep these units out of the unity batches.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/render_test.cpp ${CMAKE_CURRENT_LIST_DIR}/validate_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
jiv_area(
  DEPS base/codegen base/json_text base/regex base/result base/shell_quote base/text drivers/claude harness/manifest
  LIBS PkgConfig::TOMLPP fmt::fmt
  EMBED harness_capabilities_toml=data/harness_capabilities.toml
  EXCLUDE ${_hc_reader})

# The library takes the reader's objects instead of compiling its units again.
set(_hc_reader_units ${_hc_reader})
jiv_unity_sources(jiv_harness_capabilities_reader _hc_reader_units)
add_library(jiv_harness_capabilities_reader OBJECT ${_hc_reader_units})
target_sources(jiv_harness_capabilities PRIVATE $<TARGET_OBJECTS:jiv_harness_capabilities_reader>)
target_include_directories(jiv_harness_capabilities_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_harness_capabilities_reader PUBLIC
  jiv_base_json_text jiv_base_regex jiv_base_result jiv_base_shell_quote jiv_base_text jiv_drivers_claude jiv_harness_manifest
  PkgConfig::TOMLPP fmt::fmt)
jiv_use_pch(jiv_harness_capabilities_reader)
jiv_table_tool(jiv_pack_contract SOURCE ${_hc}/tool/pack_contract.cpp READER jiv_harness_capabilities_reader
  INPUT ${_hc}/data/harness_capabilities.toml OUTPUT harness_capabilities.packed OUTVAR _harness_packed
  COMMENT "Checking and packing the harness capability contract")
jiv_embed_file(harness_capabilities_packed ${_harness_packed} _harness_packed_cpp)
jiv_generated_sources(jiv_harness_capabilities ${_harness_packed_cpp})
