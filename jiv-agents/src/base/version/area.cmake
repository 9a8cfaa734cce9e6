# The build identity: the version, the source revision with its dirty marker and
# the build profile.
#
# Run as a script (cmake -DJIV_BUILD_INFO_OUT=... -P area.cmake) this file writes
# the build identity header instead. It is regenerated on every build and
# rewritten only when it changed, so an unchanged revision recompiles nothing; a
# tree without git still builds.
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

jiv_area(
  DEPS base/json_text base/result)
target_compile_definitions(jiv_base_version PRIVATE JIV_VERSION="0.4.1-rc.2")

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
target_include_directories(jiv_base_version PRIVATE ${JIV_GENERATED_DIR})
add_dependencies(jiv_base_version jiv_build_info)
