/*
 * Decides from the graph's records whether a session is bound to a node's unmerged primary PR,
 * then lets a live reading refine that answer. The map lookups of open_pr_verdict run first and
 * the reader last, so a missing PR number, a session that did not execute the node or a recorded
 * merge ends the call with no reading taken. recorded_open_pr applies the same merge test to a
 * node without looking at sessions.
 */
#include "gc/sweep/open_pr_guard.h"

#include "gc/sweep/graph_view.h"
#include "registry/identity/identity.h"

namespace jiv::gc_sweep {

json_text::Json open_pr_row_json(const OpenPrRow& row) {
  json_text::Json j = json_text::Json::object();
  j["id"] = row.id;
  j["session_id"] = row.session_id;
  j["harness"] = row.harness;
  j["node"] = row.node;
  // An absent number becomes null and the key stays, so each row in the report has the same nine
  // keys.
  j["pr"] = row.pr ? json_text::Json(*row.pr) : json_text::Json(nullptr);
  j["cwd"] = row.cwd;
  j["transcript_age_s"] = row.transcript_age_s ? json_text::Json(*row.transcript_age_s) : json_text::Json(nullptr);
  j["live"] = row.live;
  j["busy"] = row.busy;
  return j;
}

}  // namespace jiv::gc_sweep

namespace jiv::gc_open_pr_guard {

namespace {

// Only the exact word counts as merged: anything else keeps the PR unmerged.
bool recorded_merged(const gc_sweep::GraphRead& view, const std::string& node) {
  auto it = view.node_merge.find(node);
  // An entry without a status compares unequal to the word, so it counts as unmerged, like a
  // missing entry.
  return it != view.node_merge.end() && it->second.merge_status == "merged";
}

std::optional<std::int64_t> primary_pr(const gc_sweep::GraphRead& view, const std::string& node) {
  auto it = view.node_pr.find(node);
  if (it == view.node_pr.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<OpenPrVerdict> open_pr_verdict(const gc_sweep::GraphRead& view, std::string_view session_id,
                                             std::string_view node_id, const std::filesystem::path& cwd, bool live,
                                             const LiveReader& reader) {
  const std::string node(node_id);
  auto pr = primary_pr(view, node);
  if (!pr) return std::nullopt;
  // The caller's id is lower-cased but not trimmed: the view's keys are trimmed,
  // so an id given with white space around it binds nothing.
  auto executed = view.execute_nodes.find(identity::ascii_lower(session_id));
  if (executed == view.execute_nodes.end() || !executed->second.contains(node)) return std::nullopt;
  if (recorded_merged(view, node)) return std::nullopt;
  OpenPrVerdict verdict{OpenPrVerdict::Kind::Open, *pr, node};
  if (!live) return verdict;
  // Calling an empty std::function throws, so a reading that was asked for but has no reader is
  // answered here.
  if (!reader) {
    verdict.kind = OpenPrVerdict::Kind::Unread;
    return verdict;
  }
  switch (reader(*pr, cwd)) {
    case LiveAnswer::not_open: verdict.kind = OpenPrVerdict::Kind::NotOpen; break;
    case LiveAnswer::unread: verdict.kind = OpenPrVerdict::Kind::Unread; break;
    // The verdict was built as Open, so nothing changes.
    case LiveAnswer::open: break;
  }
  return verdict;
}

std::optional<std::int64_t> recorded_open_pr(const gc_sweep::GraphRead& view, std::string_view node_id) {
  const std::string node(node_id);
  if (recorded_merged(view, node)) return std::nullopt;
  return primary_pr(view, node);
}

}  // namespace jiv::gc_open_pr_guard
