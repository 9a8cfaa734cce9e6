/*
 * Scans the journal text line by line and builds a map from question id to how that question was
 * closed. A line passes a plain substring test, then a JSON parse, then checks of its type, data
 * and id, and one that fails a step is skipped without ending the scan.
 */
#include "needs/attention/closes.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::attention {

namespace {

std::string text_of(const json_text::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::map<std::string, Closed> closes(std::string_view journal_text) {
  std::map<std::string, Closed> out;
  std::size_t at = 0;
  while (at < journal_text.size()) {
    const auto nl = journal_text.find('\n', at);
    std::string_view line = journal_text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? journal_text.size() : nl + 1;
    // Takes the CR of a CRLF line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // The cheap test first: most rows of the journal are of other types.
    if (line.empty() || line.find("operator_question_closed") == std::string_view::npos) continue;
    const auto row = json_text::parse(line);
    // The substring may sit in some other field, so the parsed type decides.
    if (!row || !row->is_object() || text_of(*row, "type") != "operator_question_closed") continue;
    auto data = row->find("data");
    if (data == row->end() || !data->is_object()) continue;
    auto id = data->find("question_id");
    if (id == data->end() || !id->is_string()) continue;
    // The whole record is replaced, so a later close without a reason also clears the earlier one.
    out[id->get<std::string>()] =
        Closed{text_of(*data, "answer"), text_of(*row, "ts"), text_of(*data, "closed_by"), text_of(*data, "reason")};
  }
  return out;
}

}  // namespace jiv::attention
