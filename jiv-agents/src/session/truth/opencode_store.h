#pragma once
// OpenCode keeps its sessions in a SQLite database rather than transcript files:
// messages in `message`, their pieces in `part`, each row a JSON document. This
// reads that database directly and read-only, as the same truth records the
// transcript readers make, with a version stamp that keys a cached summary and
// the time of a session's last activity. Every call opens its own read-only
// connection and closes it; nothing here reports an error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "session/truth/truth_record.h"

namespace jiv::session_truth {

/// `OPENCODE_DB` when set and not empty; else `opencode/opencode.db` under
/// `XDG_DATA_HOME`, else under `~/.local/share`, else under ".".
std::filesystem::path ambient_opencode_db();

/// The session's records, oldest first: at most `limit` messages that carry text,
/// newest first from the end, none from the newest compaction back.
std::vector<TruthRecord> opencode_records_db(const std::filesystem::path& db, const std::string& session_id,
                                             std::size_t limit);

/// MAX(part time_updated) * 1,000,003 + COUNT(parts), wrapping; none without parts.
std::optional<int64_t> opencode_version(const std::filesystem::path& db, const std::string& session_id);

/// The newest message update of the session, in epoch seconds.
std::optional<double> opencode_activity_epoch(const std::filesystem::path& db, const std::string& session_id);

}  // namespace jiv::session_truth
