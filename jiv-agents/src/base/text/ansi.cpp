/*
 * Copies the text byte by byte and jumps over each escape sequence by scanning ahead for its
 * closing letter.
 */
#include "base/text/ansi.h"

namespace jiv::text {

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
    if (j >= text.size()) break;
    // Leaves i on that letter, so the loop's ++i steps past it.
    i = j;
  }
  return out;
}

}  // namespace jiv::text
