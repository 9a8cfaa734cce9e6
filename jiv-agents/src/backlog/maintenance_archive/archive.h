#pragma once
// The archive sweep: old terminal nodes move into archive residency (they keep
// their rows, stamped `archived_at`, and leave default reads), unless an open
// node still points at them, a related peer stays, they are too recent or no
// time of theirs can be read. The paired verb clears one node's stamp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::maintenance_archive {

using Json = json_text::Json;
using Rows = std::vector<Json>;
using Clock = std::chrono::system_clock;
using Micros = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr std::string_view kReferenced = "referenced-by-open-node";
inline constexpr std::string_view kRelated = "related-peer-not-archived";
inline constexpr std::string_view kTooRecent = "too-recent";
inline constexpr std::string_view kNoTimestamp = "no-parseable-timestamp";

/// What one sweep did, or would do.
struct Sweep {
  /// The four hold labels in their fixed order, each with its count.
  std::vector<std::pair<std::string, std::uint64_t>> held_back;
  std::uint64_t retired = 0;
  std::uint64_t moved = 0;
  std::uint64_t soft_edges_stripped = 0;
};

/// The sweep's decision over the working graph.
struct Partition {
  std::vector<std::size_t> eligible;                          ///< working-graph positions
  std::vector<std::pair<std::size_t, std::string_view>> held;  ///< (position, label)
};

/// Present and not null, false, 0, "", [] or {} (a NaN is set).
bool is_set_value(const Json& row, std::string_view key);

/// The lenient timestamp reader: RFC 3339-like forms with "T" or a space, an
/// optional fraction and offset, "YYYY-MM-DDTHH:MM" and a bare date.
std::optional<Micros> parse_ts(const Json* value);

/// Decides holds and moves over `rows` (archived rows included), retires stale
/// receipts and, when applying, stamps the moved rows and strips soft edges
/// pointing at them. The rows are changed in place.
Sweep sweep(Rows& rows, std::int64_t older_than_days, const std::optional<std::string>& roadmap_id,
            Clock::time_point now, bool apply);

/// Every node row, archived ones included, or the "sqlite: {}" text.
Result<Rows, std::string> read_all(const std::filesystem::path& graph_path);

/// "none on record", "none stamped", "unknown (archive unreadable)" or the
/// latest stamp with its age.
std::string last_sweep_line(const Result<Rows, std::string>& rows, Clock::time_point now);
/// The same over rows that were read.
std::string last_sweep_line(const Rows& rows, Clock::time_point now);

/// Journals `graph_archive_swept` in the backlog state directory; failures are dropped.
void emit_swept_event(const Sweep& s, std::string_view mode, std::int64_t older_than_days);

/// `jiv backlog archive [--apply] [--older-than-days N] [--roadmap-id R]`.
int run_archive(const std::vector<std::string>& args);
/// `jiv backlog unarchive TASK_ID`.
int run_unarchive(const std::vector<std::string>& args);

namespace testing {
/// Called in each apply attempt after the sweep and before its write, with the
/// attempt number; lets a test change the store between the read and the write.
void set_before_write(std::function<void(int)> hook);
}  // namespace testing

}  // namespace jiv::backlog::maintenance_archive
