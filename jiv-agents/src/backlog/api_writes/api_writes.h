#pragma once
// The request records of the typed backlog API and its writes. A record is
// decoded member by member in the order the request gives them (the first bad
// member decides), then its required members are checked in declared order;
// each refusal is one line a caller sees after the keeper's prefix. Every write
// is one row edit run through the common write frame, whose busy retries and
// gate event it shares; a request that decodes but cannot be carried out
// answers success false and writes nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/api/typed_api.h"
#include "graph/model/api.h"
#include "graph/model/model.h"
#include "graph/writes/comment_thread.h"

namespace jiv::backlog::api_writes {

using json_text::Json;
using api::ApiError;
using api::Page;
using api::PageInfo;
using OrderBy = api::Page::OrderBy;

/// What `node_create` makes.
struct NodeCreateInput {
  std::string id, title;
  std::optional<std::string> description, status, priority, project, parent, plan_path, estimate;
};

/// The fields `node_update` and `node_batch_update` change; absent ones stay.
struct NodeUpdateInput {
  std::optional<std::string> title, status, priority, project, parent, plan_path, description, estimate;
  bool empty() const;
  /// Every field but the status onto `node`; an unknown priority word stops it.
  Result<void, std::string> apply(model::Node& node) const;
};

struct EncounterInput {
  std::string evidence;
  std::optional<std::string> session_id;
};

struct PullRequestInput {
  std::int64_t number = 0;
  std::optional<std::string> url, note;
};

enum class RelationType { blocks, related, supersedes };

// ---- Decoders: the record, or the decoder message --------------------------------

Result<api::NodeFilter, std::string> decode_node_filter(const Json& v);
/// The page members of a request's parameters object.
Result<Page, std::string> decode_page(const Json& v);
Result<OrderBy, std::string> decode_order_by(const Json& v);
Result<NodeCreateInput, std::string> decode_node_create(const Json& v);
Result<NodeUpdateInput, std::string> decode_node_update(const Json& v);
Result<api::CommentCreateInput, std::string> decode_comment_create(const Json& v);
Result<api::FindingInput, std::string> decode_finding(const Json& v);
Result<EncounterInput, std::string> decode_encounter(const Json& v);
Result<PullRequestInput, std::string> decode_pull_request(const Json& v);
/// Members it does not know are kept in `extras`, in request order, nulls too.
Result<model::SessionRecord, std::string> decode_session_record(const Json& v);
Result<model::Dispatch, std::string> decode_dispatch(const Json& v);
Result<RelationType, std::string> decode_relation_type(const Json& v);
/// A JSON array of strings.
Result<std::vector<std::string>, std::string> decode_string_list(const Json& v);

/// {"has_next_page", "has_previous_page", "end_cursor"} in that order.
Json page_info_json(const PageInfo& info);

// ---- Writes ----------------------------------------------------------------------

/// What a write answers: the node(s) written, the API version read after it and
/// whether a change was committed.
template <class T>
struct Payload {
  std::optional<T> node;
  std::int64_t version = 0;
  bool success = false;
};
using NodePayload = Payload<model::Node>;
using BatchPayload = Payload<std::vector<model::Node>>;

/// Refuses an empty id and one the legacy archive beside the graph holds; every
/// id it creates joins the id tombstones of the graph's directory.
Result<NodePayload, ApiError> node_create(const std::filesystem::path& graph, const NodeCreateInput& input);
Result<NodePayload, ApiError> node_update(const std::filesystem::path& graph, std::string_view id,
                                          const NodeUpdateInput& input);
/// Written whole or not at all; the nodes come in store order.
Result<BatchPayload, ApiError> node_batch_update(const std::filesystem::path& graph,
                                                 const std::vector<std::string>& ids, const NodeUpdateInput& input);
Result<NodePayload, ApiError> node_delete(const std::filesystem::path& graph, std::string_view id);
Result<NodePayload, ApiError> dispatch_set(const std::filesystem::path& graph, std::string_view id,
                                           const std::optional<model::Dispatch>& dispatch);
Result<NodePayload, ApiError> label_mutation(const std::filesystem::path& graph, std::string_view id,
                                             std::string_view label, bool add);
Result<NodePayload, ApiError> session_append(const std::filesystem::path& graph, std::string_view id,
                                             const model::SessionRecord& row);
Result<NodePayload, ApiError> encounter_create(const std::filesystem::path& graph, std::string_view id,
                                               const EncounterInput& input);
Result<NodePayload, ApiError> pull_request_attach(const std::filesystem::path& graph, std::string_view id,
                                                  const PullRequestInput& input);
Result<NodePayload, ApiError> edge_list(const std::filesystem::path& graph, std::string_view id,
                                        std::string_view other, RelationType type, bool create);

/// {"success", "node", "version"}: the node's row form, an array of them for a batch, or null.
Json reply_json(const NodePayload& p);
Json reply_json(const BatchPayload& p);

}  // namespace jiv::backlog::api_writes
