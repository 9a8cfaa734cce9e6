#pragma once
// The mux's picture of the organisation: each lead (an agent row with a role
// scope and level) with the open nodes its scope owns and those it completed in
// the last day, each node's live and former sessions, and the live workers no
// lead accounts for. `derive` is pure and all-or-nothing: any failure is one
// text and no partial tree; the snapshot keeps its last good tree.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"
#include "mux/records/records.h"

namespace jiv::org_model {

using json_text::Json;

/// What one derivation starts from.
struct OrgInputs {
  backlog_model::Inputs inputs;
  /// The org fold's JSON, or why it could not be had.
  std::variant<Json, std::string> fold = std::string("org-fold not run");
  std::uint64_t gathered_at = 0;
};

struct OrgSession {
  std::optional<proto::AgentRow> row;
  backlog_model::SessionView view;
};

struct OrgNode {
  backlog_model::NodeView view;
  std::optional<std::uint64_t> age_s;
  std::string claim_state;
  std::vector<OrgSession> current, former;
  std::optional<std::string> worker;
};

struct OrgLead {
  proto::AgentRow row;
  std::string scope;
  std::vector<OrgNode> nodes, done;
  std::optional<std::string> grantor, stuck_line;
  Json counts, owned_counts, epics;
  std::uint32_t level = 0;
};

struct OrgTree {
  std::vector<OrgLead> leads;
  std::vector<proto::AgentRow> unowned;
  std::uint64_t gathered_at = 0;
};

/// A derivation's result: the tree or the first failure's text.
using Derived = std::variant<OrgTree, std::string>;

/// The tree of `in` at Unix second `now`.
Derived derive(const OrgInputs& in, std::uint64_t now);

/// The org board's model: the last good tree, and the last failure until a success.
struct OrgSnapshot {
  std::optional<std::uint64_t> failed_at;
  std::optional<OrgTree> tree;
  std::optional<std::string> error;
  /// Derives afresh; a failure keeps the tree and records its text and `now`.
  void apply(const OrgInputs& in, std::uint64_t now);
};

/// Node `id` with its fold node (null for a recently completed one).
std::variant<OrgNode, std::string> org_node(const OrgInputs& in, const std::string& id, const Json& fold_node,
                                            std::uint64_t now);

/// The key an agent is known by: its harness session, else its pane, else its attach id.
std::optional<std::string> agent_key(const proto::AgentRow& row);
/// Both rows have a key and it is the same; rows without keys are never the same agent.
bool same_agent(const proto::AgentRow& a, const proto::AgentRow& b);
/// The node a worker row works: its `node` when the graph has it, else the first
/// graph id that is a whole dash-delimited token of its name.
std::optional<std::string> worker_node(const proto::AgentRow& row, const backlog_model::Inputs& inputs);
/// The session action of a row as a label ("attach", "resume", "none") and the refusal.
std::pair<std::string, std::optional<std::string>> action(const proto::AgentRow* row);
/// The member `key` of `v` when it is a string.
std::optional<std::string> text(const Json& v, const char* key);
/// RFC 3339 text as whole Unix seconds, negative times as 0; none when absent or unreadable.
std::optional<std::uint64_t> epoch(const std::optional<std::string>& t);
/// The team entry {"scope","level","holder"} of a lead row; none for any other row.
std::optional<Json> team_entry(const proto::AgentRow& row);

/// Former sessions newest first (by end, else start; neither last), one per session id.
void order_former(std::vector<OrgSession>& former);
/// Completed nodes newest first by their completion text, missing stamps last.
void order_done(std::vector<OrgNode>& done);

/// Which of a node's session lists the org board shows.
enum class SessionsShown { Current, Former, All };
/// A session row the board shows: its session id and agent, either absent.
struct ShownSession {
  std::optional<std::string> session_id, agent;
  bool operator==(const ShownSession&) const = default;
};
/// Narrows the tree to what the board's graph shows, in place and in order: each
/// lead's nodes to the shown node ids, and each kept node's sessions to the shown
/// session rows, after the list the sessions filter hides is cleared.
void graph_filter(OrgTree& tree, const std::vector<std::string>& node_ids, const std::vector<ShownSession>& sessions,
                  SessionsShown shown);

}  // namespace jiv::org_model
