# The harness capability contract: the canonical TOML document, its strict reader,
# row validation, lookups and renderers, with the readiness manifests it checks
# rows against.
#
# harness_reader reads and checks any contract text. The build runs pack_contract
# (built on harness_reader alone) over the canonical document: the document must load,
# or the build fails, and its checked records are embedded in packed form, so that
# `harness` gives programs the packaged contract without parsing TOML at run time.
jiv_area(NAME harness_reader
  SOURCES decode.cpp validate.cpp contract.cpp json_form.cpp packed.cpp
          ../manifest.cpp ../dispatch_resolve.cpp ../claude_ask.cpp
  LIBS PkgConfig::TOMLPP fmt::fmt nlohmann_json::nlohmann_json)

add_executable(jiv_pack_contract ${CMAKE_CURRENT_LIST_DIR}/pack_contract.cpp)
target_link_libraries(jiv_pack_contract PRIVATE jiv_harness_reader)
set_target_properties(jiv_pack_contract PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(_harness_packed ${CMAKE_BINARY_DIR}/generated/harness_capabilities.packed)
add_custom_command(
  OUTPUT ${_harness_packed}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND jiv_pack_contract ${CMAKE_CURRENT_LIST_DIR}/harness_capabilities.toml ${_harness_packed}
  DEPENDS jiv_pack_contract ${CMAKE_CURRENT_LIST_DIR}/harness_capabilities.toml
  COMMENT "Checking and packing the harness capability contract")

jiv_area(NAME harness
  SOURCES packaged.cpp
  TESTS harness_capabilities_test.cpp render_test.cpp validate_test.cpp decode_test.cpp packed_test.cpp
  DEPS harness_reader
  EMBED harness_capabilities_toml=harness_capabilities.toml
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
jiv_embed_file(harness_capabilities_packed ${_harness_packed} _harness_packed_cpp)
target_sources(jiv_harness PRIVATE ${_harness_packed_cpp})
