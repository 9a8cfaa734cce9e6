/*
 * Answers from the first word alone: none or a version word returns 0, any other is reported on
 * stderr and returns 2.
 */
#include <cstdio>
#include <string_view>

#include "entry.h"
#include "version.h"

namespace jiv::dispatch {

int run(std::vector<std::string> args) {
  if (args.empty()) {
    std::fputs("usage: jiv-agents <verb> [args...]\n", stdout);
    return 0;
  }
  const std::string& word = args[0];
  if (word == "--version" || word == "-V" || word == "version") {
    // The given length bounds the print, so no terminator is needed.
    std::printf("jiv-agents %.*s\n", static_cast<int>(version::text().size()), version::text().data());
    return 0;
  }
  std::fprintf(stderr, "jiv-agents: unknown verb '%s'\n", word.c_str());
  return 2;
}

}  // namespace jiv::dispatch
