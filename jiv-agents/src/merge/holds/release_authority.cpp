#include "merge/holds/release_authority.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "feed/operator_witness/operator_witness.h"
#include "merge/holds/hold_receipt.h"
#include "merge/holds/internal/process_state.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::merge_hold {

using json_text::Json;

namespace {

std::string text_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> named_question_ids(std::string_view text) {
  std::vector<std::string> out;
  const auto& pattern = internal::question_id_pattern();
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = pattern.find(text, at);
    if (!m || !*m) break;
    std::string id = text::ascii_lower((*m)->str());
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  return out;
}

std::optional<Json> release_evidence_refusal(std::string_view node_id, std::string_view set_by,
                                             std::string_view hold_text, std::string_view evidence,
                                             const std::filesystem::path& graph,
                                             const std::filesystem::path& decisions,
                                             const std::filesystem::path& journal) {
  const auto questions = named_question_ids(hold_text);
  const bool operator_hold = set_by.size() == 4 && text::ascii_iequals(set_by, "user");
  if (!operator_hold && questions.empty()) return std::nullopt;

  std::string accepted = fmt::format("node {}", node_id);
  for (const auto& q : questions) accepted += fmt::format(" or question:{}", q);

  auto rows = decision_index::read_store_rows_counted(graph, decisions);
  if (!rows)
    return receipt("refused", 5,
                   fmt::format("the decision store is unreadable ({}); refusing to assume the release is lawful; a "
                               "live ruling at {} lifts this hold",
                               rows.error(), accepted));
  const auto live = decision_index::derive_rows(rows->rows);

  const std::string wanted = text::ascii_lower(text::trim(evidence, text::Blanks::Unicode));
  const Json* found = nullptr;
  for (const auto& row : live)
    if (auto id = row.find("decision_id"); id != row.end() && id->is_string() &&
                                           text::ascii_lower(id->get_ref<const std::string&>()) == wanted) {
      found = &row;
      break;
    }
  if (!found)
    return receipt("refused", 3,
                   fmt::format("no live decision '{}': this hold was set by {}, so the release evidence must be a live "
                               "superuser-lane ruling at {}",
                               evidence, set_by, accepted));

  const std::string source = text_member(*found, "authority_source");
  auto not_superuser = [&](const std::string& shown) {
    return receipt("refused", 3,
                   fmt::format("decision {} is not superuser lane (authority_source={}): only an operator or "
                               "chat_attested ruling at {} lifts this hold",
                               evidence, shown, accepted));
  };
  if (!decision_index::is_law(*found)) return not_superuser(source);
  // Any agent can write an operator row; only one written in an attended
  // operator turn is the operator's.
  if (!operator_witness::attended_row(*found, journal))
    return not_superuser(source + ", not written in an attended operator turn");

  const std::string subject = text_member(*found, "subject");
  if (text::ascii_iequals(subject, node_id)) return std::nullopt;
  for (const auto& q : questions)
    if (text::ascii_iequals(subject, "question:" + q)) return std::nullopt;
  return receipt("refused", 3,
                 fmt::format("decision {} sits at subject '{}', which governs nothing here: an operator ruling lifts "
                             "only a hold at {}",
                             evidence, subject, accepted));
}

}  // namespace jiv::merge_hold
