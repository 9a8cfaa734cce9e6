#pragma once
// Claiming a pending launch record when the child session it started first reports:
// the claimed record is the parent-to-child edge, and a launch that named a backlog
// node stamps the node with the session that launched it, once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "registry/launch/launch_record.h"

namespace jiv::launch_record {

/// The new session as the claim sees it.
struct ChildSession {
  std::string harness;  ///< may be empty
  std::string session_id;
  std::string cwd;  ///< not canonicalised
  std::optional<std::string> name;
  int64_t now_ms = 0;
};

/// What `stamp_node` did.
struct StampOutcome {
  enum class Kind { Stamped, AlreadyStamped, NotInGraph } kind = Kind::Stamped;
  std::string session;  ///< the launching session found, for AlreadyStamped
};

/// The claimed record of a child session, when it claimed one.
std::optional<Record> claimed_edge(const std::filesystem::path& agents_home, const std::string& session_id);

/// Claims the one pending record that fits the child, by rename into `launches/claimed`.
std::optional<Record> claim(const std::filesystem::path& agents_home, const ChildSession& child);

/// Claims for the child, then stamps the record's node under the graph backend.
std::optional<Record> claim_and_stamp(const std::filesystem::path& agents_home, const std::filesystem::path& graph_path,
                                      const ChildSession& child);

/// Names the launching session in a node's provenance unless one is named already.
Result<StampOutcome, std::string> stamp_node(const std::filesystem::path& graph_path, const std::string& node,
                                             const std::string& session, const std::optional<std::string>& harness,
                                             const std::optional<std::string>& cwd);

/// `JIV_TRACKER_BACKEND` as set when it is UTF-8 and not blank, else "graph".
std::string active_backend_name();

}  // namespace jiv::launch_record
