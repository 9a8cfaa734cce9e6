#include "backlog/supersession/supersession.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::backlog::supersession {

std::string normalize_surface(std::string_view surface) {
  std::string out(text::trim(surface, text::Blanks::Unicode));
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.rfind("./", 0) == 0) out.erase(0, 2);
  return out;
}

}  // namespace jiv::backlog::supersession
