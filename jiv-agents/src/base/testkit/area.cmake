# Test-only helpers: the shared test main (each test in its own temporary tree),
# the environment and child-process helpers, and the benchmark helpers. Never
# linked into a program.
add_library(jiv_base_testkit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_env.cpp ${CMAKE_CURRENT_LIST_DIR}/bench_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_input.cpp ${CMAKE_CURRENT_LIST_DIR}/spare_port.cpp)
target_include_directories(jiv_base_testkit PUBLIC ${JIV_SRC_ROOT})
target_link_libraries(jiv_base_testkit PUBLIC jiv_base_result jiv_base_json_text jiv_os_census jiv_os_env jiv_os_process_proof GTest::gtest GTest::gmock fmt::fmt Threads::Threads)
# Built-in defaults for the program and source locations; the environment can override them.
# Only the unit that reads them carries these paths, so the other units of a fresh
# clone still hit the compiler cache.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_env.cpp PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON
  COMPILE_DEFINITIONS "JIV_DEFAULT_BIN_DIR=\"${CMAKE_BINARY_DIR}/bin\";JIV_DEFAULT_FAKE_BIN_DIR=\"${CMAKE_BINARY_DIR}/fakes/bin\";JIV_DEFAULT_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
add_library(jiv_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(jiv_test_main PUBLIC jiv_base_testkit)
# Every kill a test program makes passes the main's guard against -1 and 0.
target_link_options(jiv_test_main INTERFACE -Wl,--wrap=kill)
jiv_use_pch(jiv_base_testkit TEST)
jiv_use_pch(jiv_test_main TEST)
set_property(GLOBAL APPEND PROPERTY JIV_AREAS base/testkit)
set_property(GLOBAL PROPERTY JIV_AREA_DEPS_jiv_base_testkit "base/json_text;base/result;os/census;os/env;os/process_proof")
set_property(GLOBAL PROPERTY JIV_AREA_DIR_jiv_base_testkit "${CMAKE_CURRENT_LIST_DIR}")
