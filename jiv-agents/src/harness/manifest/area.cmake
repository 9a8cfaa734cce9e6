# Readiness manifests: the TOML format and its reader, screen evaluation with its
# answerable prompts, the built-in set, loading with an override directory, the
# verdict JSON and the manifest-eval verb.
#
# The build runs pack_manifests (built on the reader alone) over every document in
# data/: each must parse, or the build fails, and the checked documents are
# compiled in with their packed forms, so that a program reads its built-in
# manifests without running the TOML reader.
set(_mf ${CMAKE_CURRENT_LIST_DIR})
file(GLOB _mf_data CONFIGURE_DEPENDS ${_mf}/data/*.toml)
jiv_area(
  DEPS base/codegen base/digest base/json_text base/regex base/result base/text mux/records os/safe_read
  LIBS PkgConfig::TOMLPP fmt::fmt
  EXCLUDE ${_mf}/parse.cpp ${_mf}/internal/packed.cpp)

# The library takes the reader's objects instead of compiling it again.
add_library(jiv_harness_manifest_reader OBJECT ${_mf}/parse.cpp ${_mf}/internal/packed.cpp)
target_sources(jiv_harness_manifest PRIVATE $<TARGET_OBJECTS:jiv_harness_manifest_reader>)
target_include_directories(jiv_harness_manifest_reader PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_harness_manifest_reader PUBLIC jiv_base_regex jiv_base_result jiv_base_text
  PkgConfig::TOMLPP fmt::fmt)
jiv_use_pch(jiv_harness_manifest_reader)
jiv_table_tool(jiv_pack_manifests SOURCE ${_mf}/tool/pack_manifests.cpp READER jiv_harness_manifest_reader
  INPUT ${_mf_data} OUTPUT harness_manifests.cpp OUTVAR _mf_packed
  COMMENT "Checking and packing the built-in readiness manifests")
jiv_generated_sources(jiv_harness_manifest ${_mf_packed})
