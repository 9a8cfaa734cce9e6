# nlohmann/json.hpp defines its two string literal operators (_json and _json_pointer)
# as plain inline functions whose bodies call the parser, so g++ instantiates the whole
# parser of nlohmann::json at the end of every unit that includes the header, used or
# not, precompiled header or not: about half a second in each of the ~370 units of a
# build. Nothing here uses the literals, so the build reads the header through a copy
# without them, written into the build tree when the build is configured; the rest of
# the library is read where it is installed. A header whose literal block is not found
# as expected is used as it is.
get_target_property(_nl_inc nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(JIV_NLOHMANN_JSON_HPP nlohmann/json.hpp PATHS ${_nl_inc} NO_DEFAULT_PATH NO_CACHE)
if(JIV_NLOHMANN_JSON_HPP)
  file(READ ${JIV_NLOHMANN_JSON_HPP} _nl_text)
  set(_nl_open "inline namespace literals\n")
  set(_nl_close "}  // namespace literals\n")
  string(FIND "${_nl_text}" "${_nl_open}" _nl_a)
  string(FIND "${_nl_text}" "${_nl_close}" _nl_b)
  if(_nl_a GREATER 0 AND _nl_b GREATER _nl_a)
    string(LENGTH "${_nl_close}" _nl_n)
    math(EXPR _nl_end "${_nl_b} + ${_nl_n}")
    string(SUBSTRING "${_nl_text}" 0 ${_nl_a} _nl_head)
    string(SUBSTRING "${_nl_text}" ${_nl_end} -1 _nl_tail)
    # The global using-declarations of the literals go with them.
    string(REGEX REPLACE "\n[ \t]*using nlohmann::literals::json_literals::operator[^\n]*" "" _nl_tail "${_nl_tail}")
    set(_nl_dir ${CMAKE_BINARY_DIR}/third_party_include)
    file(WRITE ${_nl_dir}/nlohmann/json.hpp.new
      "// Generated from ${JIV_NLOHMANN_JSON_HPP} without its string literal operators (see cmake/json_header.cmake).\n"
      "${_nl_head}${_nl_tail}")
    # Rewritten only when it changes, so a new configure does not rebuild every unit.
    file(COPY_FILE ${_nl_dir}/nlohmann/json.hpp.new ${_nl_dir}/nlohmann/json.hpp ONLY_IF_DIFFERENT)
    file(REMOVE ${_nl_dir}/nlohmann/json.hpp.new)
    include_directories(BEFORE SYSTEM ${_nl_dir})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${JIV_NLOHMANN_JSON_HPP})
  else()
    message(STATUS "nlohmann/json.hpp: literal operators not found where expected; the header is used as installed")
  endif()
endif()
