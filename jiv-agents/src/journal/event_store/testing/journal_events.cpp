/*
 * Splits the journal text for the wanted types into lines and parses each one as JSON, giving
 * tests (type, data) pairs in the order of that text.
 */
#include "journal/event_store/testing/journal_events.h"

#include "journal/event_store/journal_text.h"

namespace jiv::event_store::testing {

std::vector<std::pair<std::string, json_text::Json>> journal_events(const std::filesystem::path& journal,
                                                                    const std::vector<std::string>& types) {
  std::vector<std::pair<std::string, json_text::Json>> out;
  const std::string text = journal_text(journal, types);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a newline moves the position to the end of the text, which stops the
    // loop.
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) continue;
    const json_text::Json row = json_text::Json::parse(line);
    out.emplace_back(row.at("type").get<std::string>(), row.at("data"));
  }
  return out;
}

}  // namespace jiv::event_store::testing
