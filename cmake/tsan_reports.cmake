# cmake -DDIR=<folder> -DMODE=clear|check -P tsan_reports.cmake: empties the folder
# the programs started by the ThreadSanitizer suite write their reports to, or
# prints every report left there and fails.
if(MODE STREQUAL "selftest")
  # The check fails on a report a started program left in its test program's
  # folder, and passes on folders with none.
  set(sample ${DIR}/check-selftest)
  file(REMOVE_RECURSE ${sample})
  file(MAKE_DIRECTORY ${sample}/4242)
  execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${sample} -DMODE=check -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE clean OUTPUT_QUIET ERROR_QUIET)
  file(WRITE ${sample}/4242/report.4243 "WARNING: ThreadSanitizer: data race (pid=4243)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${sample} -DMODE=check -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE raced OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${sample})
  if(NOT clean EQUAL 0 OR raced EQUAL 0)
    message(FATAL_ERROR "the report check passed a report or failed without one (${clean}, ${raced})")
  endif()
  return()
endif()
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  return()
endif()
# Each test program's children write under a folder named for the program's pid.
file(GLOB_RECURSE reports ${DIR}/*)
if(NOT reports)
  message("no report in ${DIR}")
  return()
endif()
list(LENGTH reports n)
foreach(r IN LISTS reports)
  file(READ ${r} text)
  message("${r}:\n${text}")
endforeach()
message(FATAL_ERROR "${n} ThreadSanitizer report files in ${DIR}")
