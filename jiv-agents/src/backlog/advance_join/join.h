#pragma once
// The join of a held wide plan: joiners sized from the plan's width and the
// node's priority and hardest band, each given a band and a minted name, a
// joiner brief (and, under sandboxing, one write-policy file per joiner) left in
// the holder's worktree, and each launched as a Claude Code thread agent there.
// `run` is the `backlog join` verb over it, with its two probes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::backlog::advance_join {

/// Why a join did not happen: the verb's exit code and the reason it prints.
struct Refusal {
  int code = 1;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

/// Runs one join of `node` (an id or a unique prefix) and answers its report.
/// Nothing it wrote or launched is undone when it refuses part-way.
Result<nlohmann::ordered_json, Refusal> join(const std::string& node, std::optional<std::int64_t> workers,
                                             const std::optional<std::string>& model);

/// Journals one event of source "agents" in the agents home; never fails.
void join_emit(const std::string& type, const nlohmann::ordered_json& data);

/// The node's joiners that still work, in registry order; every failure on the way
/// only shortens the list.
std::vector<std::string> live_joiners(const std::string& id);
/// The same, judging transcript recency against `now_ms` (ms since the Unix epoch).
std::vector<std::string> live_joiners_at(const std::string& id, std::int64_t now_ms);

/// Writes the joiner brief and the enforced bands' write-policy files under the
/// worktree; answers joiner name to write-policy path.
Result<std::map<std::string, std::filesystem::path>, Refusal> write_join_files(
    const std::filesystem::path& worktree, const std::string& id, const std::vector<std::string>& names,
    const std::vector<std::string>& joiner_bands, const std::vector<std::string>& bands,
    const std::map<std::string, nlohmann::ordered_json>& policies);

/// The `backlog join` verb: the words after `join`; answers the exit status.
int run(const std::vector<std::string>& args);

}  // namespace jiv::backlog::advance_join
