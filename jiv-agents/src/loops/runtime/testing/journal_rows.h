#pragma once
// The rows a journal holds, each line read back as JSON, for the loop tests.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/event_store/journal_text.h"

namespace jiv::loop_runtime::testing {

inline std::vector<nlohmann::ordered_json> journal_rows(const std::filesystem::path& journal) {
  std::vector<nlohmann::ordered_json> out;
  const std::string text = event_store::journal_text(journal, {});
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace jiv::loop_runtime::testing
