#pragma once
// What the analyzer may see of one idea: its own text and the evidence items
// gathered about it from the graph, its plan and pull-request fields, its working
// tree and, for a retro-triage idea, the review comment it came from. The
// analyzer may cite only the ids of these items.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::validity {

/// Whether a path named by the idea exists, for one node; none when that cannot be told.
using PathTest = std::function<bool(const std::string& path)>;
using ExistsForSource = std::function<std::optional<PathTest>(const json_text::Json& node)>;
/// In how many files of the repository a code symbol occurs; none when the search failed.
using SearchSource = std::function<std::optional<std::size_t>(const std::string& symbol)>;
/// The retro-triage evidence of one node as (evidence id, text) pairs.
using RetroSource = std::function<std::vector<std::pair<std::string, std::string>>(const json_text::Json& node)>;

/// The compact packet size past which details are cut and items dropped.
inline constexpr std::size_t kPacketCap = 32768;

struct EvidencePacket {
  std::string node_id;
  std::string fingerprint;
  std::string title;
  std::string details;
  /// (id, text) in insertion order; ids unique.
  std::vector<std::pair<std::string, std::string>> evidence;
  /// The sources that gave no answer for this node.
  std::vector<std::string> unavailable;
  std::optional<std::string> project;
  std::optional<std::string> cwd;
  std::int64_t age_days = -1;

  /// Replaces the text of an id already present in place, else appends the pair.
  void insert(const std::string& id, std::string text);
  bool has(const std::string& id) const;
  json_text::Json to_json() const;
  /// Bytes of the compact UTF-8 text of `to_json`, keys in their order.
  std::size_t size() const;
};

/// The evidence packet of `node` among all `rows` at `now_ms`; never fails. A
/// source left empty is recorded in the packet's unavailable list.
EvidencePacket collect_evidence(const json_text::Json& node, const std::vector<json_text::Json>& rows,
                                std::int64_t now_ms, const std::optional<PathTest>& path_test,
                                const SearchSource& search, const RetroSource& retro);

/// SHA-256 (hex) of the node's reviewed content: eleven fields, sorted compact
/// UTF-8 JSON. Status, priority and other bookkeeping leave it unchanged.
std::string node_fingerprint(const json_text::Json& node);

/// Whether the node's details carry a retro-triage trailer.
bool is_retro_triage_node(const json_text::Json& node);

/// The distinct paths the idea text names (trailing ",.):;" stripped), at most 8.
std::vector<std::string> extract_paths(const std::string& text);
/// The distinct backticked symbols of the idea text (trimmed, none holding "/"), at most 6.
std::vector<std::string> extract_symbols(const std::string& text);

}  // namespace jiv::backlog::validity
