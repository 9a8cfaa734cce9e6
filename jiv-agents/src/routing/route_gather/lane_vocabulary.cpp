/*
 * Holds the process's one lane vocabulary and folds a rung's raw lanes against it. The first call
 * of lane_vocabulary copies the compiled lists into owned strings, and later calls return the same
 * object. fold checks the lanes in order and stops at the first error; a table lane yields a pair,
 * a row for ranking and a field object, while a string lane yields only a pair. Declared rows are
 * laid over the result last. effective_difficulty stands apart and normalises a single word.
 */
#include "routing/route_gather/lane_vocabulary.h"

#include <algorithm>
#include <string_view>

#include "base/text/text.h"

#include "routing/route_gather/internal/compiled_vocabulary.h"
#include "routing/route_gather/internal/process_state.h"

namespace jiv::route_gather {

namespace {

// The count goes up on each run, so a second build in the process would show in vocabulary_builds.
LaneVocabulary build_vocabulary() {
  internal::vocabulary_builds().fetch_add(1);
  LaneVocabulary v;
  v.fields.assign(compiled::kFields, compiled::kFields + compiled::kFieldsCount);
  v.passthrough.assign(compiled::kPassthrough, compiled::kPassthrough + compiled::kPassthroughCount);
  return v;
}

}  // namespace

// Being local to the function, the counter is initialised by its first use and does not depend on
// the order in which globals are set up.
std::atomic<int>& internal::vocabulary_builds() {
  static std::atomic<int> builds{0};
  return builds;
}

const LaneVocabulary& lane_vocabulary() {
  // A function-local static: concurrent first callers wait for the one build.
  static const LaneVocabulary vocabulary = build_vocabulary();
  return vocabulary;
}

// The result follows the table's order, and fold reports only its first entry.
std::vector<std::string> unknown_lane_fields(const json_text::Json& lane, const LaneVocabulary& vocabulary) {
  std::vector<std::string> out;
  if (!lane.is_object()) return out;
  for (auto it = lane.begin(); it != lane.end(); ++it)
    if (std::find(vocabulary.fields.begin(), vocabulary.fields.end(), it.key()) == vocabulary.fields.end())
      out.push_back(it.key());
  return out;
}

namespace {

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Accepts one optional '+' and then digits only, so "+8" and "007" are read as 8 and 7, while "+"
// alone gives nothing. The limit is tested after each digit, which keeps v far from overflow
// however long the text is: "256" stops at 25 * 10 + 6. The range up to 23 is left to
// parse_utc_hours.
std::optional<uint8_t> hour(std::string_view side) {
  side = text::trim(side, text::Blanks::Unicode);
  if (!side.empty() && side.front() == '+') side.remove_prefix(1);
  if (side.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : side) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

/// The lane's error: "{message}" after the label, the label after "slot=config ".
std::string lane_error(const std::string& label, const std::string& message) {
  return "slot=config " + label + " " + message;
}

}  // namespace

// Splits at the first dash, so in "9-17-1" the end side is "17-1" and fails on its dash, and
// "-9-17" has an empty start. A start after the end is accepted: "22-6" gives (22, 6).
std::optional<std::pair<uint8_t, uint8_t>> parse_utc_hours(std::string_view t) {
  const auto dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = hour(t.substr(0, dash)), end = hour(t.substr(dash + 1));
  if (!start || !end || *start > 23 || *end > 23 || *start == *end) return std::nullopt;
  return std::pair{*start, *end};
}

std::pair<std::string, std::optional<std::string>> effective_difficulty(const std::optional<std::string>& t) {
  const std::string_view trimmed = t ? text::trim(*t) : std::string_view();
  if (trimmed.empty()) return {"high", "difficulty missing; rounds up to high"};
  std::string lower(trimmed);
  // Only ASCII letters are lowered, and the note quotes the lowered word: "Extreme" is reported as
  // 'extreme'.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "low" || lower == "medium" || lower == "high") return {lower, std::nullopt};
  return {"high", "difficulty '" + lower + "' is not low|medium|high; rounds up to high"};
}

Result<LaneFold, std::string> fold(std::string_view rung_base, const json_text::Json& raw,
                                   const std::vector<std::pair<std::string, json_text::Json>>& declared) {
  using json_text::Json;
  const LaneVocabulary& vocab = lane_vocabulary();
  LaneFold out;
  // Must outlive the reference taken next. Raw lanes that are not a list are treated as no lanes,
  // not as an error.
  const Json empty = Json::array();
  const Json& lanes = raw.is_array() ? raw : empty;
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Json& lane = lanes[i];
    const std::string label = std::string(rung_base) + ".lanes[" + std::to_string(i) + "]";
    // A named lane adds a pair but no row, and the name is not looked up among the declared rows
    // here.
    if (lane.is_string()) {
      const std::string_view name = text::trim(lane.get_ref<const std::string&>());
      if (name.empty()) return Err(lane_error(label, "is an empty lane name"));
      out.pairs.emplace_back(label, std::string(name));
      continue;
    }
    if (!lane.is_object()) return Err(lane_error(label, "must be a table or a [[routing.models]] row name"));
    // Runs before the value checks, so a lane with an unknown key and a wrongly typed model
    // reports the key.
    if (auto unknown = unknown_lane_fields(lane, vocab); !unknown.empty())
      return Err(lane_error(label, "has unknown field '" + unknown.front() + "'"));
    for (auto it = lane.begin(); it != lane.end(); ++it) {
      const Json& v = it.value();
      if (it.key() == "args") {
        bool ok = v.is_array() && !v.empty();
        if (ok)
          for (const auto& a : v) ok = ok && a.is_string();
        if (!ok) return Err(lane_error(label, ".args must be a non-empty list of strings; got " + json_text::compact_dumps(v)));
        continue;
      }
      if (!v.is_string())
        return Err(lane_error(label, "." + it.key() + " must be a string; got " + json_text::compact_dumps(v)));
      // A blank utc_hours is an error here and does not reach the skipping of blank values below.
      if (it.key() == "utc_hours" && !parse_utc_hours(v.get_ref<const std::string&>()))
        return Err(lane_error(label, ".utc_hours must be H-H with 0 <= H <= 23 and start != end; got " +
                                         json_text::compact_dumps(v)));
    }
    Json fields = Json::object();
    Json row = Json{{"name", label}};
    // Walking the vocabulary rather than the lane gives the output keys the vocabulary's order,
    // whatever order the table used.
    for (const auto& f : vocab.fields) {
      auto it = lane.find(f);
      if (it == lane.end() || !it->is_string()) continue;
      const std::string_view value = text::trim(it->get_ref<const std::string&>());
      if (value.empty()) continue;
      fields[f] = std::string(value);
      // The row gets only the fields that take part in ranking, with provider renamed to harness.
      // A pane_group therefore shows up in the lane's fields but not in its row.
      if (!has(vocab.passthrough, f)) row[f == "provider" ? std::string("harness") : f] = std::string(value);
    }
    if (auto args = lane.find("args"); args != lane.end() && args->is_array()) fields["args"] = *args;
    // Tests fields and not row, since row already holds its name. A lane of {"model":"  "} passes
    // the checks above but ends here.
    if (fields.empty()) return Err(lane_error(label, "is empty"));
    out.rows[label] = std::move(row);
    out.lanes[label] = std::move(fields);
    out.pairs.emplace_back(label, label);
  }
  // Done last so that a declared row replaces a lane row of the same name; for a name declared
  // twice, the later one wins.
  for (const auto& [name, row] : declared) out.rows[name] = row;
  return out;
}

}  // namespace jiv::route_gather
