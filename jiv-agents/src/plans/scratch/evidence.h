#pragma once
// The evidence the scratch sweep weighs: content fingerprints, copies of
// repository blobs, the remedy table, the idea's details and receipt, and the journal.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "plans/scratch/rules.h"

namespace jiv::events {
class EventEmitter;
}

namespace jiv::scratch {

/// One (shape, job) of a sweep and the files it holds.
struct Pair {
  std::string job;
  std::vector<std::pair<WallTime, std::string>> specimens;  ///< (modified, path) in the order met
  std::string fingerprint;
  WallTime first_seen{}, last_seen{};
  std::string shape;
  std::uint64_t files = 0;
  std::uint64_t monitors = 0;
};

/// The probe that tells a shape's verb now exists: the umbrella program's
/// arguments and a pattern sought in its output.
struct Probe {
  std::vector<std::string> args;
  std::string pattern;
};

/// One row of the remedy table.
struct Remedy {
  std::string shape, title, verb_hint, severity;
  std::optional<Probe> probe;
  bool fileable = false;
};

/// The 18 rows in stored order.
const std::vector<Remedy>& remedies();

/// The row of `shape` (exact); the `unknown` row for any other name.
const Remedy& remedy(std::string_view shape);

/// The fixed census path quoted at the head of every details text.
inline constexpr std::string_view kCensusPath = "internal/jiv/briefs/20260908-scratch-script-shapes-findings.md";

/// SHA-256 (hex) of the text with quoted strings, paths, numbers and spacing normalised.
std::string fingerprint(std::string_view text);

/// The git blob id of each path, through one `git hash-object --stdin-paths`
/// in `repo`; empty when git fails or is missing.
std::map<std::string, std::string> blob_hashes(const std::filesystem::path& repo, const std::vector<std::string>& paths);

/// Every blob id of the repository's object database; empty on any failure.
std::set<std::string> repo_blob_set(const std::filesystem::path& repo);

/// The details text of the idea filed for `shape`.
std::string details_body(std::string_view shape, std::uint64_t jobs, std::uint64_t files,
                         const std::vector<Pair>& pairs, std::string_view verb_hint);

/// The node id an idea receipt names, from the last "{" that starts the output's trailing JSON value.
std::optional<std::string> receipt_node(std::string_view text);

/// Every event of the journal, in the store's order; empty when it cannot be read.
std::vector<json_text::Json> read_journal(const std::filesystem::path& journal);

/// Journals a `scratch_shape_filed` event; nothing without an emitter, failures dropped.
void emit_filed(const events::EventEmitter* emitter, std::string_view shape, std::string_view node_id,
                std::string_view outcome, std::uint64_t jobs, std::uint64_t files,
                const std::optional<std::string>& caused_by);

/// "YYYY-MM-DDTHH:MM:SSZ" of a wall time.
std::string utc_seconds(WallTime t);

}  // namespace jiv::scratch
