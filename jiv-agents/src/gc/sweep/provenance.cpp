/*
 * Works out which node a registry row's session worked, whether that work is done and what the
 * graph says of its delivery. provenance_verdict fills in the work state and the route first,
 * because a route conflict ends the visit at once and a route from another source replaces the
 * work state. The resulting kind then picks check_done or check_open, which write into the same
 * verdict: the first sets a keep reason or adds notes, the second can only name a settled node.
 */
#include "gc/sweep/provenance.h"

#include <fmt/format.h>

#include "backlog/promise/promise.h"
#include "gc/sweep/graph_view.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {

namespace {

using Kind = graph_store::WorkState::Kind;

// Gives text such as "registry N2"; without a source the text begins with the space.
std::string sourced(std::optional<node_route::NodeSource> source, std::string_view node) {
  return fmt::format("{} {}", source ? node_route::source_text(*source) : std::string_view(), node);
}

// Every done node must show its delivery finished; the first that contradicts
// it, or whose PR a live reading finds open, keeps the row and ends the visit.
void check_done(const state::RegistryEntry& row, std::string_view session_id, const GraphRead& view,
                const gc_open_pr_guard::LiveReader& reader, ProvenanceVerdict& out) {
  const auto executed = view.execute_nodes.find(identity::ascii_lower(session_id));
  for (const std::string& node : out.work.done_ids) {
    // A node the view has no merge entry for keeps this default, which has no merge status.
    NodeMerge merge;
    if (auto it = view.node_merge.find(node); it != view.node_merge.end()) merge = it->second;
    // Additional PRs are judged before the primary status, so a node recorded merged with 1 of 3
    // additional PRs open is still kept and leaves no note.
    if (merge.additional_open != 0) {
      out.keep = gc::keep::PrStateContradicts{
          node, fmt::format("additional_prs: {} of {} not recorded merged", merge.additional_open, merge.additional_total)};
      return;
    }
    // A recorded status decides without a live reading, even if a reader is present. Notes of
    // earlier nodes stay when a later one fails: N1 merged and N2 closed gives the note
    // "N1:merged" and a keep reason for N2.
    if (merge.merge_status) {
      if (*merge.merge_status != "merged") {
        out.keep = gc::keep::PrStateContradicts{node, "merge_status: " + *merge.merge_status};
        return;
      }
      out.notes.push_back(node + ":" + *merge.merge_status);
      continue;
    }
    std::optional<std::int64_t> pr;
    if (auto it = view.node_pr.find(node); it != view.node_pr.end()) pr = it->second;
    const bool ran_it = executed != view.execute_nodes.end() && executed->second.contains(node);
    // A reading needs a reader, an execute entry of this session and a PR number. Lacking one of
    // them, the node passes and its note says that no merge was recorded.
    if (!reader || !ran_it || !pr) {
      out.notes.push_back(node + ":unrecorded");
      continue;
    }
    switch (reader(*pr, row.cwd)) {
      // Returning here leaves the remaining nodes unread, so one open PR is enough to keep the
      // row.
      case gc_open_pr_guard::LiveAnswer::open: out.keep = gc::keep::OpenPr{node, *pr}; return;
      // The node passes, though this answer says only that the PR is no longer open, not that it
      // merged.
      case gc_open_pr_guard::LiveAnswer::not_open: out.notes.push_back(node + ":gh"); break;
      case gc_open_pr_guard::LiveAnswer::unread: out.notes.push_back(node + ":unread"); break;
    }
  }
}

// Open work never settles by itself; only a node recorded merged outside review
// whose plan's deliveries are all merged does.
void check_open(const state::RegistryEntry& row, const GraphRead& view, ProvenanceVerdict& out) {
  const std::string& node = out.work.node_id;
  auto merge = view.node_merge.find(node);
  if (merge == view.node_merge.end() || merge->second.merge_status != "merged") return;
  // A node with no status in the view is not held back here.
  if (auto st = view.node_status.find(node); st != view.node_status.end() && st->second == "in_review") return;
  // Zero references and no plan stand for values the view does not have; the settlement check gets
  // them along with the row's directory.
  std::uint64_t refs = 0;
  if (auto it = view.node_merged_refs.find(node); it != view.node_merged_refs.end()) refs = it->second;
  std::optional<std::string> plan;
  if (auto it = view.node_plan_path.find(node); it != view.node_plan_path.end()) plan = it->second;
  if (backlog::promise::merged_delivery_settled(refs, plan, std::filesystem::path(row.cwd))) out.settled = node;
}

}  // namespace

ProvenanceVerdict provenance_verdict(const state::RegistryEntry& row, std::string_view session_id,
                                     const GraphRead& view,
                                     const std::optional<std::vector<std::filesystem::path>>& transcripts,
                                     const gc_open_pr_guard::LiveReader& reader) {
  ProvenanceVerdict out;
  out.work = graph_store::work_state(view.session_index_no_ship, session_id);
  out.route = node_route::resolve(row, session_id, view.session_index_no_ship, view.node_status, transcripts);
  if (out.route.conflict) {
    out.keep = gc::keep::NodeConflict{sourced(out.route.source, out.route.node.value_or("")),
                                      sourced(out.route.conflict->first, out.route.conflict->second)};
    // The reset comes after the keep reason is built and leaves the kind Unknown, so disputed work
    // is not reported as done.
    out.work = graph_store::WorkState{};
    return out;
  }
  // Only the graph's session records speak for the session's own entries; any
  // other source names one node, whose own status then decides.
  if (out.route.source != node_route::NodeSource::Sessions) out.work = out.route.work_state(view.node_status);
  switch (out.work.kind) {
    case Kind::AllDone: check_done(row, session_id, view, reader, out); break;
    case Kind::Working: check_open(row, view, out); break;
    case Kind::Unknown: break;
  }
  return out;
}

}  // namespace jiv::gc_sweep
