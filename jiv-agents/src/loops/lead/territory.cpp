#include "loops/lead/territory.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::loop_lead {

std::vector<std::string> territory_members(std::string_view scope, const std::map<std::string, std::string>& projects) {
  std::vector<std::string> members;
  while (true) {
    size_t comma = scope.find(',');
    std::string piece(text::trim(scope.substr(0, comma), text::Blanks::Unicode));
    if (!piece.empty()) {
      auto it = projects.find(piece);
      members.push_back(it == projects.end() ? std::move(piece) : it->second);
    }
    if (comma == std::string_view::npos) break;
    scope.remove_prefix(comma + 1);
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

}  // namespace jiv::loop_lead
