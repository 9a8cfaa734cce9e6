# The jiv-agents command line: the wire protocol of supervisor.sock, the daemon
# client, the fixed texts (help, usage, version, exit codes), request building and
# result formatting, and the entry with its fast tiers and dispatcher.
#
# Run as a script (cmake -DJIV_BUILD_INFO_OUT=... -P cli.cmake) this file writes
# the build identity header instead: the source revision and dirty marker.
if(DEFINED JIV_BUILD_INFO_OUT)
  set(rev "0000000000000000000000000000000000000000")
  set(dirty 0)
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${JIV_SRC} rev-parse HEAD
      OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
      set(rev ${out})
      execute_process(COMMAND ${GIT_PROGRAM} -C ${JIV_SRC} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE st RESULT_VARIABLE rc2 ERROR_QUIET)
      if(rc2 EQUAL 0 AND NOT st STREQUAL "")
        set(dirty 1)
      endif()
    endif()
  endif()
  set(text "#pragma once\n#define JIV_GIT_REV \"${rev}\"\n#define JIV_GIT_DIRTY ${dirty}\n#define JIV_BUILD_PROFILE \"${JIV_PROFILE}\"\n")
  set(old "")
  if(EXISTS ${JIV_BUILD_INFO_OUT})
    file(READ ${JIV_BUILD_INFO_OUT} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${JIV_BUILD_INFO_OUT} "${text}")
  endif()
  return()
endif()

jiv_area(NAME protocol
  SOURCES protocol.cpp drift.cpp
  TESTS protocol_test.cpp drift_test.cpp)

jiv_area(NAME client
  SOURCES client.cpp json_output.cpp usage.cpp cli_args.cpp client_render.cpp request.cpp result_format.cpp
          routing.cpp
  TESTS client_test.cpp usage_test.cpp cli_args_test.cpp client_render_test.cpp request_test.cpp
  DEPS protocol foundation journal registry registry_store)

# The entry calls into every area; jiv-agents/CMakeLists links it against all of them.
jiv_area(NAME cli
  SOURCES entry.cpp dispatch.cpp status_verb.cpp
  DEPS client)

# The build identity: regenerated on every build, rewritten only when it changed,
# so an unchanged revision recompiles nothing. A tree without git still builds.
set(JIV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(jiv_profile debug)
else()
  set(jiv_profile release)
endif()
add_custom_target(jiv_build_info ALL
  COMMAND ${CMAKE_COMMAND} -DJIV_BUILD_INFO_OUT=${JIV_GENERATED_DIR}/jiv_build_info.h
          -DJIV_SRC=${CMAKE_SOURCE_DIR} -DJIV_PROFILE=${jiv_profile} -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${JIV_GENERATED_DIR}/jiv_build_info.h
  COMMENT "Build identity"
  VERBATIM)
function(jiv_wire_build_info)
  target_include_directories(jiv_core PRIVATE ${JIV_GENERATED_DIR})
  add_dependencies(jiv_core jiv_build_info)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL jiv_wire_build_info)
