/*
 * Turns the journal text for the chosen types into JSON rows, one per line; a line that does not
 * parse, or is not an object, is skipped without an error.
 */
#include "daemon/machine_watch/testing/journal_rows.h"

#include "journal/event_store/journal_text.h"

namespace jiv::machine_watch::testing {

std::vector<json_text::Json> journal_rows(const std::filesystem::path& journal, const std::vector<std::string>& types) {
  std::vector<json_text::Json> rows;
  const std::string text = event_store::journal_text(journal, types);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline is still read.
    const auto nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (auto v = json_text::parse(line); v && v->is_object()) rows.push_back(std::move(*v));
  }
  return rows;
}

}  // namespace jiv::machine_watch::testing
