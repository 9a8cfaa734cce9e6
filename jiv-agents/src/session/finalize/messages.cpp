/*
 * Writes messages to standard error and cuts text into views of the caller's buffer, which has to
 * outlive them.
 */
#include "session/finalize/messages.h"

#include <cstdio>
#include <string>

namespace jiv::finalize {

void say(std::string_view line) {
  std::string msg(line);
  msg.push_back('\n');
  std::fwrite(msg.data(), 1, msg.size(), stderr);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    // Text ending in a newline yields no empty last line: "a\n" gives just "a".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace jiv::finalize
