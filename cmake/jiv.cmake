# Helpers shared by every area fragment.

set(JIV_SRC_ROOT ${CMAKE_SOURCE_DIR}/jiv-agents/src)
set_property(GLOBAL PROPERTY JIV_AREAS "")

# jiv_area(NAME n SOURCES ... [TESTS ...] [DEPS ...] [LIBS ...] [EMBED sym=file ...])
# Sources, tests and embedded files are relative to the fragment's own directory.
# Defines the static library jiv_<n> and, when TESTS are given, the test binary test_<n>.
function(jiv_area)
  cmake_parse_arguments(A "" "NAME" "SOURCES;TESTS;DEPS;LIBS;EMBED" ${ARGN})
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  set(lib jiv_${A_NAME})
  set(srcs "")
  foreach(s IN LISTS A_SOURCES)
    list(APPEND srcs ${dir}/${s})
  endforeach()
  foreach(e IN LISTS A_EMBED)
    string(REPLACE "=" ";" pair ${e})
    list(GET pair 0 sym)
    list(GET pair 1 file)
    jiv_embed_file(${sym} ${dir}/${file} out)
    list(APPEND srcs ${out})
  endforeach()
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib} PUBLIC ${JIV_SRC_ROOT})
  set(deps "")
  foreach(d IN LISTS A_DEPS)
    list(APPEND deps jiv_${d})
  endforeach()
  if(NOT A_NAME STREQUAL "core")
    list(APPEND deps jiv_core)
  endif()
  target_link_libraries(${lib} PUBLIC ${deps} ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY JIV_AREAS ${lib})
  if(A_TESTS)
    set(tsrcs "")
    foreach(t IN LISTS A_TESTS)
      list(APPEND tsrcs ${dir}/${t})
    endforeach()
    set(tname test_${A_NAME})
    set_property(GLOBAL APPEND PROPERTY JIV_AREA_TESTS ${tname})
    set_property(GLOBAL PROPERTY JIV_TEST_LIB_${tname} ${lib})
    set_property(GLOBAL PROPERTY JIV_TEST_SRCS_${tname} ${tsrcs})
  endif()
endfunction()

# Compiles a data file into the program as `extern const std::string_view <sym>`
# declared in the namespace jiv::embedded.
function(jiv_embed_file sym file outvar)
  set(out ${CMAKE_BINARY_DIR}/embedded/${sym}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYM=${sym} -DIN=${file} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  set(${outvar} ${out} PARENT_SCOPE)
endfunction()

# The environment every test runs in. CARGO_MANIFEST_DIR marks the process as
# launched by the build tool, so the live store fence refuses the operator's real
# stores even if a test points at them by mistake; the test main gives each test
# its own temporary HOME and state tree and sets the same marker again.
set(JIV_TEST_ENV "CARGO_MANIFEST_DIR=${CMAKE_SOURCE_DIR}")

function(jiv_register_test tname)
  gtest_discover_tests(${tname}
    TEST_PREFIX "${tname}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${JIV_TEST_ENV}")
endfunction()
