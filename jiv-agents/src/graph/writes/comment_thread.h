#pragma once
// A node's comment thread: heads that replies answer and whose state replies
// move, and feed records that take no answer. Writing an entry mints its id,
// stamps the model that wrote it, and on a node's first feed note folds the
// node's older note journal into the thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "graph/api/typed_api.h"

namespace jiv::backlog::api {

/// One entry to write.
struct CommentCreateInput {
  std::string body;
  std::optional<std::string> kind, title;
  /// What the request claims; the author written is the verified caller's.
  std::optional<std::string> author;
  std::optional<std::string> reply_to, state, state_ref;
  std::optional<std::string> session_id, harness, agent_name, model, working_node;
  std::optional<Json> reads;
};

/// Who is writing, as established outside the request.
struct VerifiedCaller {
  std::string author;  ///< "user" for the operator, "agent" for an agent session
};

/// The calling process: "agent" when it runs under an agent session (or shows
/// any session marker it cannot settle), "user" only when no session evidence
/// exists at all.
VerifiedCaller verified_caller_here();

/// Appends one entry to the node's thread, written by `caller`.
Result<NodeWriteResult, ApiError> comment_create(const std::filesystem::path& graph_path, std::string_view node_id,
                                                 const CommentCreateInput& input, const VerifiedCaller& caller);

}  // namespace jiv::backlog::api
