/*
 * Holds the fixed table of rubric lines and the helpers that build or look up what the rubrics
 * report. Verdict builders take their marker text from the table or repeat it, and the registry
 * helpers parse a listing into rows, then search them by name. The cleanup verdict depends on
 * order: it removes the agent first and reads the registry afterwards.
 */
#include "harness/reader/rubric_lines.h"

#include "base/json_text/json_text.h"

namespace jiv::harness_reader {

// The order here is the order of a dry report, which walks this table. Some markers are repeated
// as literals in cleanup_line and row_pin.cpp, so a changed text must be changed there too.
const std::array<RubricEntry, 10> kRubric = {{
    {"ISOLATION", "run nonce inside the isolated root"},
    {"SPAWN", "registry row"},
    {"IDENTITY", "local store artifact or cross-process recall nonce"},
    {"CLAIM", "live claim holder"},
    {"MAIL BOTH WAYS", "worker response to sent message"},
    {"VIEW", "harness-owned screen"},
    {"SURVIVE", "prior turn after process stop"},
    {"ROW MATCHES", "honesty sweep and canonical-copy freshness"},
    {"MANIFEST PINNED", "live readiness-grid capture"},
    {"CLEANUP", "row removed after the run"},
}};

std::string_view rubric_marker(std::string_view line) {
  for (const auto& e : kRubric)
    if (e.line == line) return e.marker;
  return {};
}

// Adds to whatever the caller has already pushed, so the call's position decides where these five
// lines appear in the report.
void append_blocked(std::vector<LineVerdict>& lines, std::string_view cause) {
  for (std::string_view line : {"IDENTITY", "CLAIM", "MAIL BOTH WAYS", "VIEW", "SURVIVE"})
    lines.push_back(LineVerdict::make(std::string(line), "skip", std::string(rubric_marker(line)), 1,
                                      "blocked by " + std::string(cause)));
}

LineVerdict cleanup_line(const IsolatedRoot& root, std::string_view agent) {
  // The removal's own answer proves nothing: only the registry read decides.
  (void)root.jiv({"agents", "rm", std::string(agent)});
  const bool still = registry_row_name_in(root, agent);
  const std::string name(agent);
  return LineVerdict::make("CLEANUP", still ? "fail" : "pass", "row removed after the run", 1,
                           still ? "row " + name + " survived the run's own removal"
                                 : "row " + name + " removed and the removal recorded");
}

std::optional<std::vector<Json>> rows_array(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value) return std::nullopt;
  // Copies the elements, because the parsed value they belong to dies when the function returns.
  auto elements = [](const Json& a) { return std::vector<Json>(a.begin(), a.end()); };
  if (value->is_array()) return elements(*value);
  if (value->is_object()) {
    // "rows" is tried before "agents", so an object with both arrays yields "rows". If "rows" is
    // present but not an array, "agents" still gets its turn.
    for (const char* key : {"rows", "agents"}) {
      auto it = value->find(key);
      if (it != value->end() && it->is_array()) return elements(*it);
    }
  }
  return std::nullopt;
}

namespace {

// Returns a pointer into the caller's vector, valid only while that vector lives and is not
// resized. Rows that are not objects or lack a string name are skipped, and among duplicates the
// first wins.
const Json* row_named(const std::vector<Json>& rows, std::string_view agent) {
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto name = row.find("name");
    if (name != row.end() && name->is_string() && name->get_ref<const std::string&>() == agent) return &row;
  }
  return nullptr;
}

}  // namespace

bool registry_row_name_in(const IsolatedRoot& root, std::string_view agent) {
  auto listed = root.jiv({"agents", "list", "--json"});
  if (!listed.ok()) return false;
  auto rows = rows_array(listed.output);
  return rows && row_named(*rows, agent);
}

std::string row_field(std::string_view list_output, std::string_view agent, std::string_view field) {
  auto rows = rows_array(list_output);
  if (!rows) return {};
  const Json* row = row_named(*rows, agent);
  if (!row) return {};
  auto it = row->find(field);
  // A missing or non-string field gives the same empty result as a missing row, so callers cannot
  // tell these apart from a field that holds an empty string.
  if (it == row->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace jiv::harness_reader
