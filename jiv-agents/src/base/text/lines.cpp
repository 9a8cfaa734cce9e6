/*
 * Splits in one forward scan without copying, so the views last only as long as the text behind
 * them.
 */
#include "base/text/lines.h"

namespace jiv::text {

std::vector<std::string_view> lines_dropping_cr(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = s.find('\n', at);
    std::string_view line = s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) return out;
    // After a final line feed this equals s.size(), which substr accepts, giving the empty last
    // line.
    at = end + 1;
  }
}

}  // namespace jiv::text
