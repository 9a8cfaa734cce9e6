#pragma once
// Attributing an agent session to a backlog node from five kinds of evidence,
// weighed in a fixed order; the first evidence that names a different node
// stops the weighing, so a route never hides a contradiction.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::node_route {

/// The kind of evidence, in the order it is weighed.
enum class NodeSource : std::uint8_t { Sessions = 0, Registry = 1, Name = 2, TranscriptFirst = 3, TranscriptLast = 4 };

/// "sessions", "registry", "name", "transcript-first", "transcript-last".
std::string_view source_text(NodeSource source);
/// "via " and the source's text.
std::string via_text(NodeSource source);
/// The sources' texts joined with ", ".
std::string agreeing_text(const std::vector<NodeSource>& sources);

/// Every node id of the graph to its status text.
using NodeStatuses = std::map<std::string, std::string, std::less<>>;
/// The node ids free-text evidence may name.
using KnownIds = std::set<std::string, std::less<>>;

struct NodeRoute {
  /// Evidence after the first that confirmed `node`, in the order met.
  std::vector<NodeSource> agreeing;
  std::optional<std::string> node;
  /// The first evidence that named another node; weighing stopped there.
  std::optional<std::pair<NodeSource, std::string>> conflict;
  /// What set `node`; empty while `node` is.
  std::optional<NodeSource> source;

  /// No node: Unknown ("none"); status exactly "done": AllDone with the one id;
  /// otherwise Working with the status, "unknown" when the graph lacks the node.
  graph_store::WorkState work_state(const NodeStatuses& statuses) const;

  bool operator==(const NodeRoute&) const = default;
};

/// Folds one piece of evidence into the route; false once it contradicts the
/// route (the conflict is then recorded and weighing must stop).
bool merge(NodeRoute& route, NodeSource source, const std::optional<std::string>& candidate);

/// The node a dispatch-style agent name carries: an adjacent pair of its
/// dash-separated parts that is a known id, else a part that is the suffix of
/// exactly one known id with only short parts (3 bytes at most) before it.
std::optional<std::string> name_route(std::string_view name, const KnownIds& known);

/// The first known node id written in a text: a lower-case letter run, a dash
/// and every hex digit after it (at least four), taken whole.
std::optional<std::string> first_node_token(std::string_view text, const KnownIds& known);

/// The path with the latest modification time (whole seconds; unreadable or
/// pre-epoch counts as 0; ties go to the later path).
std::optional<std::filesystem::path> newest(const std::vector<std::filesystem::path>& paths);

/// The first "user" line of a transcript (within its first 8 MiB) naming a known id.
std::optional<std::string> transcript_first(const std::filesystem::path& path, const KnownIds& known);
/// The last line with a "message" member (within its last 8 MiB, read
/// backwards in 1 MiB chunks) naming a known id.
std::optional<std::string> transcript_last(const std::filesystem::path& path, const KnownIds& known);

/// Attributes the session. Transcripts are read only when the session index,
/// the registry row and the name named nothing, and only when paths are given.
/// Never fails: unreadable evidence is simply absent.
NodeRoute resolve(const state::RegistryEntry& entry, std::string_view session_id,
                  const graph_store::SessionIndex& session_index, const NodeStatuses& statuses,
                  const std::optional<std::vector<std::filesystem::path>>& transcripts);

}  // namespace jiv::node_route
