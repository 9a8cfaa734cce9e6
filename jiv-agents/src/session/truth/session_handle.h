#pragma once
// A caller names a session loosely: an agent's name, alias or short id, a
// harness session id, or only the first characters of a session id. This turns
// such a needle into a resolved handle and finds the session's transcript,
// going through the process's truth cursor cache for every listing and path.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "registry/row/registry_entry.h"

namespace jiv::claude_transcript_paths {
struct Hit;
}

namespace jiv::session_truth {

using state::AgentStatus;
using state::RegistryEntry;

class CursorAccess;
struct TailSummary;

/// The transcript stores of this machine, built once per request.
struct Stores {
  std::filesystem::path claude_projects;
  std::vector<std::filesystem::path> account_projects;
  std::optional<std::filesystem::path> codex_sessions;  ///< present whenever its variable is
  std::filesystem::path opencode_db;

  static Stores ambient();
};

/// A resolved session.
struct TruthSession {
  /// The row it was resolved from (one of the rows given, which outlive it);
  /// none when resolved from a session-id prefix.
  const RegistryEntry* row = nullptr;
  std::string harness;
  std::string session_id;  ///< the needle itself for a prefix
  std::optional<std::filesystem::path> transcript_path;
};

/// The session of `row`, which outlives it.
TruthSession session_from_row(const RegistryEntry& row);

/// At least 8 characters, all hex digits or '-', at least 8 of them hex digits.
bool is_session_id_prefix(const std::string& text);

/// The one row that names the needle, else (no row given or none matched) the
/// transcript a session-id prefix begins; none when ambiguous or unknown.
std::optional<TruthSession> resolve_handle(std::span<const RegistryEntry> rows,
                                           const std::string& needle, const Stores& stores, CursorAccess& cursors);

/// The rows `resolve_handle` needs to see for each of many needles, found
/// without a walk of every row per needle: the one row that names a needle,
/// none when no row does, or every row when more than one does (so the needle
/// is ambiguous there as over all rows). Views into `rows`, which outlive it.
class RowsNaming {
 public:
  explicit RowsNaming(std::span<const RegistryEntry> rows);
  std::span<const RegistryEntry> operator()(const std::string& needle) const;

 private:
  struct Named {
    std::size_t row;
    bool several;
  };
  std::span<const RegistryEntry> rows_;
  std::unordered_map<std::string_view, Named> named_;
};

std::optional<std::filesystem::path> transcript_for(const TruthSession& session, const Stores& stores,
                                                    CursorAccess& cursors);
std::optional<std::filesystem::path> lookup_path(CursorAccess& cursors, const Stores& stores,
                                                 const std::string& harness, const std::string& session_id);
/// None when no file begins with the needle, or files of two sessions do.
std::optional<std::filesystem::path> claude_path_for(const std::string& needle,
                                                     const std::vector<claude_transcript_paths::Hit>& hits);

/// The texts of the session's last `n` records, oldest first, or why there are none.
struct TailTexts {
  std::vector<std::string> texts;
  std::optional<std::string> error;
};
TailTexts tail_texts(const std::string& needle, std::size_t n);

/// The cached summary of an OpenCode session; the empty one when its database is missing.
TailSummary opencode_summary(CursorAccess& cursors, const Stores& stores, const std::string& session_id,
                             const std::string& key);

/// The time of the session's last activity (epoch seconds) and what it rests on
/// ("mtime" or "opencode-db"), for a summary that does not date itself.
std::optional<std::pair<double, std::string>> age_fallback(const TruthSession& session,
                                                           const std::optional<std::filesystem::path>& transcript);

}  // namespace jiv::session_truth
