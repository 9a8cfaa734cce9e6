#include "drivers/claude/claude_ask.h"

#include "base/text/text.h"

namespace jiv::claude_ask {

std::string claude_cwd_slug(std::string_view path) {
  std::string slug = text::utf8_lossy(path);
  for (char& c : slug)
    if (c == '/' || c == '.') c = '-';
  return slug;
}

}  // namespace jiv::claude_ask
