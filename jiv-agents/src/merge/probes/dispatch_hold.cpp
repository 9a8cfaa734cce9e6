/*
 * Decides whether a backlog hold stops a pull request. dispatch_hold loads the graph rows, finds
 * the checkout's project, turns the PR's facts into binding keys and walks the bound rows in
 * order. The first row that yields a receipt goes to hold_outcome, which makes the verdict and,
 * for an active hold, disarms auto-merge. Rows that record just the PR number form a second pass,
 * reached when no bound row gave a receipt. Control leaves at the first decision, so the order of
 * the passes is part of the result.
 */
#include "merge/probes/dispatch_hold.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"
#include "board/prs/binding_verdicts.h"
#include "board/scope/scope.h"
#include "graph/api/typed_api.h"
#include "merge/holds/disarm.h"
#include "merge/holds/row_index.h"

namespace jiv::gate_probes {

using json_text::Json;

namespace {

// The pointer leads into the row itself and lasts as long as the row does. A row that is no
// object, a missing key and a value that is no string all give null.
const std::string* text_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A row without a project string matches no project, so both passes skip it.
bool of_project(const Json& row, const std::string& project) {
  const std::string* p = text_at(row, "project");
  return p && *p == project;
}

// A node that records the PR by number alone: nothing tells it from another
// node recording the same number in another repository.
bool number_only(const Json& row, std::uint64_t pr) {
  auto n = row.find("pr_number");
  if (n == row.end() || !n->is_number_integer()) return false;
  // The JSON library keeps signed and unsigned integers apart, so both are compared. Negatives are
  // refused before the cast, because -1 would turn into 18446744073709551615.
  if (n->is_number_unsigned() ? n->get<std::uint64_t>() != pr
                              : (n->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(n->get<std::int64_t>()) != pr))
    return false;
  const std::string* url = text_at(row, "pr_url");
  return !url || url->empty();
}

}  // namespace

GateVerdict hold_outcome(std::uint64_t pr, const backlog_ready::HoldVerdictReceipt& receipt,
                         const std::optional<std::filesystem::path>& cwd) {
  // An invalid block is still a hold: never read as its absence, and never a
  // reason to touch the PR.
  if (!receipt.is_active) return GateVerdict::unknown(receipt.receipt + ": " + receipt.hold_note + "; refusing to assume unheld");
  // The result is logged and not tested: the verdict blocks even when the disarm fails.
  const std::string result = merge_hold::disarm_automerge(pr, cwd);
  std::fprintf(stderr, "hold: auto-merge disarm for PR %llu: %s\n", static_cast<unsigned long long>(pr), result.c_str());
  return GateVerdict::block(receipt.receipt + ": " + receipt.reason + "; set_by=" + receipt.set_by +
                            "; release_when=" + receipt.release_when + "; review_on=" + receipt.review_on);
}

GateVerdict dispatch_hold(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts) {
  auto rows = backlog::api::rows(org_board::scope::graph_json_path());
  if (!rows)
    return GateVerdict::unknown("dispatch-hold-invalid: backlog graph unreadable (ApiError(" +
                                text::debug_quoted(rows.error().text) + ")); refusing to assume unheld");
  const auto index = merge_hold::rows_by_id(*rows);
  const auto project = backlog_ready::detect_project(*rows, text::utf8_lossy(cwd.native()));
  if (!project) return GateVerdict::pass();

  // Clamped because a number above the signed maximum would turn negative in a plain cast. The
  // number-only pass below compares the original value.
  const auto number = static_cast<std::int64_t>(std::min<std::uint64_t>(facts.number, std::numeric_limits<std::int64_t>::max()));
  const auto keys = org_board::prs::pr_binding_keys(number, facts.head_ref, facts.url, facts.body, *rows);
  // Takes in every bound id, also one without a row or of another project. It keeps an id from
  // being judged twice and keeps the bound rows out of the number-only pass.
  std::vector<std::string> seen;
  // With several held nodes, this order picks the one that is reported: branch, then trailer, then
  // back reference.
  for (const auto* list : {&keys.branch_ids, &keys.trailer_ids, &keys.backref_ids})
    for (const auto& id : *list) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      auto row = index.find(id);
      if (row == index.end() || !of_project(row->second, *project)) continue;
      if (auto receipt = backlog_ready::hold_verdict_receipt(row->second, index))
        return hold_outcome(facts.number, *receipt, cwd);
    }

  std::vector<const Json*> candidates;
  for (const auto& row : *rows) {
    const std::string* id = text_at(row, "id");
    if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
    if (number_only(row, facts.number) && of_project(row, *project)) candidates.push_back(&row);
  }
  // The ambiguity is settled before any candidate's hold is read, so two number-only rows give
  // unknown even if one of them is held. A single candidate is judged as it is.
  if (keys.backref_ids.empty() && candidates.size() >= 2)
    return GateVerdict::unknown(
        "dispatch-hold-ambiguous: several nodes bind this PR number with no discriminating pr_url; refusing to "
        "assume unheld");
  for (const Json* row : candidates)
    if (auto receipt = backlog_ready::hold_verdict_receipt(*row, index)) return hold_outcome(facts.number, *receipt, cwd);
  return GateVerdict::pass();
}

HoldVerdict hold_verdict_of(const GateVerdict& verdict) {
  switch (verdict.kind) {
    case GateVerdict::Kind::block: return {HoldVerdict::Kind::held, verdict.detail};
    case GateVerdict::Kind::pass: return {HoldVerdict::Kind::clear, ""};
    case GateVerdict::Kind::unknown: break;
  }
  // Sits outside the switch so that whatever is neither block nor pass ends as unreadable and not
  // as clear.
  return {HoldVerdict::Kind::unreadable, verdict.detail};
}

}  // namespace jiv::gate_probes
