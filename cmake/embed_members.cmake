# Writes OUT: a C++ source defining jiv::embedded::SYM, where the members of the
# top-level object KEY of the JSON file IN lie in that file, sorted by name, so a
# program finds one member without reading the whole document. The object must
# be laid out one member per line, as the file's writer lays it out:
#  "KEY": {
#   "name": value,
#  }
# HEADER (from the source root) declares MemberSpan and MemberIndex. Any other
# layout, a name outside [a-z0-9_], or a count that differs from the document's
# own stops the build.
cmake_minimum_required(VERSION 3.25)
get_filename_component(NAME ${IN} NAME)
file(READ ${IN} text)
set(opening "\n \"${KEY}\": {\n")
string(FIND "${text}" "${opening}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${NAME}: no top-level \"${KEY}\" object laid out one member per line")
endif()
string(LENGTH "${opening}" opening_len)
math(EXPR brace "${at} + ${opening_len} - 2")
math(EXPR pos "${at} + ${opening_len}")
string(SUBSTRING "${text}" ${pos} -1 rest)
set(entries "")
while(TRUE)
  string(FIND "${rest}" "\n" nl)
  if(nl EQUAL -1)
    message(FATAL_ERROR "${NAME}: \"${KEY}\" does not close")
  endif()
  string(SUBSTRING "${rest}" 0 ${nl} line)
  if(line STREQUAL " }")
    math(EXPR close "${pos} + 2")
    break()
  endif()
  if(NOT line MATCHES "^  \"([a-z0-9_]+)\": ({.*}),?$")
    math(EXPR shown_at "${pos}")
    message(FATAL_ERROR "${NAME}: byte ${shown_at}: a member of \"${KEY}\" is not one \"name\": {...} line")
  endif()
  set(member ${CMAKE_MATCH_1})
  string(LENGTH "${member}" member_len)
  string(LENGTH "${CMAKE_MATCH_2}" value_len)
  # Two blanks, the quoted name, a colon and a blank come before the value.
  math(EXPR value_at "${pos} + ${member_len} + 6")
  list(APPEND entries "${member} ${value_at} ${value_len}")
  math(EXPR pos "${pos} + ${nl} + 1")
  math(EXPR next "${nl} + 1")
  string(SUBSTRING "${rest}" ${next} -1 rest)
endwhile()
list(LENGTH entries found)
string(JSON declared LENGTH "${text}" ${KEY})
if(NOT found EQUAL declared)
  message(FATAL_ERROR "${NAME}: found ${found} lines of \"${KEY}\" but the document declares ${declared} members")
endif()
# A blank sorts below every name character, so the list sorts by name.
list(SORT entries)
set(rows "")
foreach(e IN LISTS entries)
  string(REPLACE " " ";" f "${e}")
  list(GET f 0 member)
  list(GET f 1 value_at)
  list(GET f 2 value_len)
  string(APPEND rows "    {\"${member}\", ${value_at}, ${value_len}},\n")
endforeach()
file(WRITE ${OUT} "// Generated from ${NAME}; edit the source file instead.
#include \"${HEADER}\"
namespace jiv::embedded {
static const MemberSpan ${SYM}_spans[] = {
${rows}};
extern const MemberIndex ${SYM};
const MemberIndex ${SYM}{${brace}, ${close}, ${SYM}_spans, ${found}};
}
")
