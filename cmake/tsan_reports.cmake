# cmake -DDIR=<folder> -DMODE=clear|check -P tsan_reports.cmake: empties the folder
# the programs started by the ThreadSanitizer suite write their reports to, or
# prints every report left there and fails.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  return()
endif()
file(GLOB reports ${DIR}/*)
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
