/*
 * Counts the non-blank lines of a size-capped read by moving a view along the text, without
 * copying it.
 */
#include "claims/store/held_requests.h"

#include <string>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claims {

namespace fs = std::filesystem;

std::uint64_t count_held_requests(const fs::path& file) {
  auto text = safe_read::read_regular(file, safe_read::kStateDocCap);
  if (!text) return 0;
  std::uint64_t n = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!text::trim(line).empty()) ++n;
    // A last line without a newline counts too: "a", a blank line and an unterminated "b" give 2.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return n;
}

}  // namespace jiv::claims
