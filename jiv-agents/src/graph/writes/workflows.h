#pragma once
// The node writes of the queue, unqueue, contain and supersede verbs: their
// mutation steps, the row helpers the steps share, and the runs of the verb
// frame that carry them. Refusals a step reports itself go to the state's error
// stream with an exit code; the verb prints the rest from the lists.

#include <functional>
#include <iosfwd>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::backlog::workflows {

using graph_store::Json;
using graph_store::Rows;
using graph_store::StoreError;

/// The row a reference names: an exact id, else a unique short id prefix.
Json* find_node(Rows& rows, std::string_view reference);
const Json* find_node(const Rows& rows, std::string_view reference);
/// The first row of each id, as `graph_store::find_row` finds it, in one pass
/// over the rows; ids no row carries are left out. The pointers hold while the
/// rows keep their places.
std::unordered_map<std::string, Json*> first_rows(Rows& rows, const std::vector<std::string>& ids);
/// True when making `owner_id` the parent of `child_id` would close a parent loop.
bool would_create_cycle(const Rows& rows, std::string_view child_id, std::string_view owner_id);
/// Who holds the live claim on a node, if anyone.
using LiveWorker = std::function<std::optional<std::string>(std::string_view node_id)>;
/// The holder of the live "node:{id}" claim in the claim store.
std::optional<std::string> live_worker(std::string_view node_id);
/// Present and neither null nor false: 0, "" and empty lists count.
bool truthy_field(const Json& row, std::string_view key);
/// Not finished, not deferred, and not verifiably superseded.
bool is_live(const Json& row);
/// Whether the children let the parent close: some children, none live unless
/// the node itself supersedes it, and at least one that is not a superseded one.
bool children_all_closed(const Json& node, const std::vector<Json>& children);
/// The same test over children the caller holds in place.
bool all_children_closed(const Json& node, const std::vector<Json*>& children);
/// A node's pull request by number and the lower-case owner/name of its URL
/// ("" when the URL names no repository).
using PrRefKey = std::pair<std::int64_t, std::string>;
/// The pull requests of the first row with the id, ordered and each once.
std::set<PrRefKey> pr_ref_set(const Rows& rows, std::string_view node_id);
/// A plan path trimmed, its "#" anchor cut and its trailing "/" removed; the
/// blanks before the anchor stay.
std::string normalize_plan_path(std::string_view path);
/// The live children of a node that are parented, not contained, under it.
std::vector<std::string> live_child_ids(const Rows& rows, std::string_view node_id);
/// Clears `parent` on the node's unfinished children; their ids.
std::vector<std::string> release_parented_children(Rows& rows, std::string_view node_id);
/// Releases every row contained in the node; their ids.
std::vector<std::string> release_contained_children(Rows& rows, std::string_view node_id);

// ---- queue and unqueue ------------------------------------------------------------

/// Stamps each referenced node queued now, with the reason (or null).
graph_store::MutationStep queue_step(std::vector<std::string> references, std::optional<std::string> reason);
/// Clears the queue stamp of each referenced node; ids that were not queued go to `not_queued`.
graph_store::MutationStep unqueue_step(std::vector<std::string> references, std::vector<std::string>& not_queued);
/// The frame run of `backlog queue`.
Result<std::optional<graph_store::MutateOutcome>, StoreError> queue_nodes(const std::filesystem::path& graph_path,
                                                                          std::vector<std::string> references,
                                                                          std::optional<std::string> reason);
/// The frame run of `backlog unqueue`.
Result<std::optional<graph_store::MutateOutcome>, StoreError> unqueue_nodes(const std::filesystem::path& graph_path,
                                                                            std::vector<std::string> references,
                                                                            std::vector<std::string>& not_queued);

// ---- contain ----------------------------------------------------------------------

/// The state `backlog contain` owns and its step fills.
struct ContainState {
  int exit_code = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> contained;
  LiveWorker worker = live_worker;  ///< replaceable by tests
  std::ostream* err = nullptr;      ///< refusals; standard error when null
};
/// Folds the children into the owner (their PRs ship inside the owner's).
graph_store::MutationStep contain_write(std::string owner, std::vector<std::string> children,
                                        std::vector<std::string> surfaces, ContainState& state);
/// Under the graph lock: refuses when a contained child gained a live worker
/// after the step looked, so no claim is left on a node that no longer dispatches.
graph_store::Hook contain_recheck(ContainState& state, std::string owner_reference);
/// The frame run of `backlog contain`; the exit code (0 when written).
int contain_nodes(const std::filesystem::path& graph_path, std::string owner, std::vector<std::string> children,
                  std::vector<std::string> surfaces, ContainState& state);

// ---- supersede --------------------------------------------------------------------

/// What `backlog supersede` was asked.
struct SupersedeInput {
  std::string new_ref, old_ref, cause;
  std::vector<std::string> surfaces;
  std::optional<std::string> reason;
  bool force = false;
};
/// The state `backlog supersede` owns and its step fills.
struct SupersedeState {
  int exit_code = 0;
  std::vector<std::string> released, cleared, replan;
  std::optional<std::pair<std::string, std::string>> pair;  ///< (old id, new id)
  /// Set when a later attempt found this request's own supersession already
  /// stored: the local write landed and only its publication was refused.
  bool landed_before = false;
  bool answered_write = false;  ///< some attempt answered write
  std::ostream* err = nullptr;  ///< refusals; standard error when null
};
/// Links the new node to the old, records the evidence trail and frees the old
/// node's children.
graph_store::MutationStep supersede_write(SupersedeInput input, SupersedeState& state);

/// What a supersede run gives its verb.
struct SupersedeRun {
  int exit_code = 0;
  bool written = false;          ///< the supersession is in the local store
  bool publish_refused = false;  ///< the shared primary did not take it
  std::string publish_refusal;   ///< its refusal text, when the frame carried one
  std::string error;             ///< a store failure's text
};
/// The frame run of `backlog supersede`. A publication the shared primary
/// refused is reported beside the local success, not as a failed supersede.
SupersedeRun supersede_node(const std::filesystem::path& graph_path, SupersedeInput input, SupersedeState& state);

}  // namespace jiv::backlog::workflows
