#pragma once
// The lines the law doors print: a notice on stderr, the one refusal line
// that says nothing was recorded, and a text in its quoted JSON form.

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::law_match::door_text {

inline void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

inline int refuse(const std::string& why) {
  say("jiv law: refused: " + why + ". Nothing was recorded.");
  return 3;
}

inline std::string json_quoted(std::string_view s) {
  return json_text::compact_dumps(nlohmann::ordered_json(std::string(s)), false);
}

}  // namespace jiv::law_match::door_text
