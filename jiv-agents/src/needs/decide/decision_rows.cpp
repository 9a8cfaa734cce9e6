/*
 * Gives the rules by which a ruling's words become stored fields and stored rows are read back.
 * Most fields are read through decision_row_str, which yields empty text for a missing or non-text
 * value, so a malformed row is treated as lacking the field instead of throwing. Ids named in a
 * supersession match in any case, and times are compared as text, which relies on rows sharing one
 * timestamp form. No state is kept beyond two patterns compiled on first use.
 */
#include "needs/decide/decision_rows.h"

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "registry/identity/identity.h"

namespace jiv::decide_door {

namespace {

// Operator rulings recorded before this instant were never attributed to the
// operator by the door, so they cannot stand as law.
constexpr std::string_view kLawCutOver = "2026-08-21T00:00:00Z";

// Both patterns are fixed: one that does not compile is a fault of this file.
regex::Regex compile_fixed(const char* pattern) {
  auto r = regex::Regex::compile(pattern);
  if (!r) std::abort();
  return std::move(*r);
}

const regex::Regex& follow_up_re() {
  static const regex::Regex re = compile_fixed("(?i)^node:[a-z][a-z0-9]*-[0-9a-f]+$");
  return re;
}

const regex::Regex& artifact_re() {
  // The part after the colon must start and end with a non-blank: "file:a b" fits, "test: x" does
  // not. The optional group lets a single character pass, as in doc:x.
  static const regex::Regex re = compile_fixed("^(file|test|doc|gate|default):\\S(?:.*\\S)?$");
  return re;
}

bool full_match(const regex::Regex& re, std::string_view text) {
  auto m = re.search(text);
  return m && *m;
}

}  // namespace

std::string cut_decision_text(std::string_view text) {
  return std::string(text::first_code_points(text, kDecisionTextChars));
}

Result<Json, std::string> decide_graduation(const std::optional<std::string>& graduation,
                                            const std::optional<std::string>& reference) {
  if (!graduation && !reference) return Json{{"kind", "guidance"}};
  // A reference without a graduation leaves kind empty, which matches no branch and ends in the
  // last refusal.
  const std::string kind = graduation ? text::unicode_lower(text::trim(*graduation, text::Blanks::Unicode)) : "";
  const std::string ref(reference ? text::trim(*reference, text::Blanks::Unicode) : std::string_view{});
  if (kind == "should-be-enforced-but-i-did-not") {
    if (!full_match(follow_up_re(), ref))
      return Err(std::string("should-be-enforced-but-i-did-not requires node:<id>"));
    // The id is stored in lower case, NODE:AB-12F as node:ab-12f; an artifact below keeps its
    // case.
    return Json{{"kind", kind}, {"follow_up", identity::ascii_lower(ref)}};
  }
  if (kind == "guidance") {
    if (!ref.empty()) return Err(std::string("guidance takes no graduation reference"));
    return Json{{"kind", "guidance"}};
  }
  if (kind == "enforced") {
    if (!full_match(artifact_re(), ref))
      return Err(std::string("enforced graduation requires file:, test:, doc:, gate:, or default:"));
    return Json{{"kind", "enforced"}, {"artifact", ref}};
  }
  return Err(std::string("graduation must be enforced, guidance, or should-be-enforced-but-i-did-not"));
}

std::pair<std::string, std::string> decision_index_key(const Json& row) {
  std::string type = "operator_decision";
  if (auto t = row.find("_event_type"); t != row.end() && t->is_string()) type = t->get<std::string>();
  // The order matters for a retraction carrying both ids: it is keyed by its own retraction_id,
  // not by the decision it targets.
  for (const char* key : {"decision_id", "retraction_id", "target_decision_id"})
    if (auto id = decision_row_str(row, key); !id.empty()) return {type, std::string(id)};
  return {type, ""};
}

std::string decision_lane(const Json& row) {
  const Json* source = nullptr;
  if (auto it = row.find("authority_source"); it != row.end() && it->is_string()) source = &*it;
  if (!source) return "unattributed";
  const auto& s = source->get_ref<const std::string&>();
  if (s == "role" || s == "agent") return "coord";
  if (s == "beastmode") return "grant";
  // The comparison is by characters, so a bare 2026-08-21 is a prefix of the cut-over, sorts
  // before it and gives unattributed, as does a missing ts.
  if (s == "operator" || s == "chat_attested")
    return decision_row_str(row, "ts") >= kLawCutOver ? "law" : "unattributed";
  return "unattributed";
}

std::string_view decision_row_str(const Json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The result points into rows, so it holds only while that vector lives unchanged.
const Json* supersession_target(const std::vector<Json>& rows, std::string_view superseded) {
  const std::string target = text::unicode_lower(text::trim(superseded, text::Blanks::Unicode));
  const Json* best = nullptr;
  std::pair<std::string_view, std::string_view> best_key;
  for (const auto& row : rows) {
    if (decision_row_str(row, "_event_type") == "decision_retracted") continue;
    const std::string_view id = decision_row_str(row, "decision_id");
    if (text::unicode_lower(id) != target) continue;
    const std::pair<std::string_view, std::string_view> key{decision_row_str(row, "ts"), id};
    // The row read last wins a tie: later lines restate the record.
    if (!best || key >= best_key) {
      best = &row;
      best_key = key;
    }
  }
  return best;
}

}  // namespace jiv::decide_door
