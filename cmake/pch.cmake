# Precompiled headers. The standard library, nlohmann/json, fmt and tl::expected
# make up most of what a unit of ours parses, so they are compiled once per build
# and every area target reuses the result (jiv_area calls jiv_use_pch): one header
# for the libraries and the benchmark programs, one with GoogleTest added for the
# tests. GoogleMock stays out: no test uses it, and the templates its inline code
# names would be instantiated again at the end of every test unit. Heavy headers
# only a few units use (Boost.Asio, toml++, OpenSSL, PCRE2, yaml-cpp, SQLite) stay
# out: they belong in the units that use them.
#
# A reused header is only valid where the compile flags match, which holds because
# every target is compiled with the same options (position-independent code is the
# compiler's default for all of them); g++ says so through -Winvalid-pch otherwise,
# and the build stays warning-free.
# Test-only code (tests, testing/ helpers, the test main) is compiled without
# optimisation in every build: it is half of the units and runs briefly, while the
# code under test keeps the build's own level. Benchmarks keep it as well. The two
# build types used here give their level, NDEBUG and the sanitizers to the code
# under test only (see JIV_PRODUCT_CODE in the top CMakeLists.txt), so test code is
# compiled alike in the plain and the sanitizer tree; another build type's own flags
# are overridden to no optimisation.
function(jiv_test_code target)
  set_target_properties(${target} PROPERTIES JIV_TEST_CODE ON)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-O0>)
endfunction()

option(JIV_PCH "Precompile the common standard and third-party headers" ON)

set(JIV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <system_error> <thread> <tuple>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>
  # The JSON value types compiled once in base/json_text rather than in every unit;
  # named from the source root, so the header's text is the same in every folder and
  # a build elsewhere hits the compiler cache.
  <base/json_text/instances.h>)
set(JIV_TEST_PCH_HEADERS ${JIV_PCH_HEADERS} <gtest/gtest.h>)

if(JIV_PCH)
  # The owners of the two headers; each compiles one empty unit besides the header.
  set(_pch_dir ${CMAKE_BINARY_DIR}/pch)
  file(CONFIGURE OUTPUT ${_pch_dir}/empty.cpp CONTENT "// The unit that carries a precompiled header.\n")
  add_library(jiv_pch STATIC ${_pch_dir}/empty.cpp)
  target_include_directories(jiv_pch PRIVATE ${CMAKE_SOURCE_DIR}/jiv-agents/src)
  target_link_libraries(jiv_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(jiv_pch PRIVATE ${JIV_PCH_HEADERS})
  add_library(jiv_test_pch STATIC ${_pch_dir}/empty.cpp)
  target_include_directories(jiv_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/jiv-agents/src)
  target_link_libraries(jiv_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected
    GTest::gtest GTest::gmock)
  target_precompile_headers(jiv_test_pch PRIVATE ${JIV_TEST_PCH_HEADERS})
  # Compiled at the level of the test-only code that takes it: g++ cannot use a
  # header precompiled at another optimisation level.
  jiv_test_code(jiv_test_pch)

  # Test-only code (tests, testing/ helpers) takes the header with GoogleTest in it
  # and the test optimisation level; everything else, benchmarks too, the plain one.
  # The header tells every unit that the JSON value types are compiled in
  # base/json_text (instances.h), so every target that takes it links that area.
  function(jiv_use_pch target)
    cmake_parse_arguments(P "TEST" "" "" ${ARGN})
    if(P_TEST)
      jiv_test_code(${target})
      target_precompile_headers(${target} REUSE_FROM jiv_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM jiv_pch)
    endif()
    if(NOT target STREQUAL jiv_base_json_text)
      target_link_libraries(${target} PRIVATE jiv_base_json_text)
    endif()
  endfunction()
endif()
