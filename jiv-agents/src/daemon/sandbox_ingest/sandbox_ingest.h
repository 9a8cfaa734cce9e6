#pragma once
// The sandbox denial ingest. Codex's sandbox refusals show up as text in the
// tool output its transcripts record; once an hour the new, complete lines of
// each recent transcript are scanned for them, each refusal classed by the path
// it names, and one `sandbox_denial` per transcript, rule and path journaled
// with its hit count, then one `sandbox_ingest` summary. A per-transcript byte
// cursor reads every line once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::events {
class EventEmitter;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::daemon::sandbox_ingest {

/// Seconds between completed runs, kept across restarts by the stamp file.
inline constexpr std::int64_t kPeriodSecs = 3600;
/// Transcripts visited per run, newest first.
inline constexpr std::size_t kMaxTranscripts = 200;
/// Bytes read from one transcript per run.
inline constexpr std::uint64_t kChunkBytes = 4194304;
/// How far back the transcript listing looks.
inline constexpr std::uint64_t kWindowDays = 8;

/// One refusal class within a transcript's new text.
struct DenialBucket {
  std::string path;  ///< may be empty
  std::string klass;
  std::string rule;
  bool operator==(const DenialBucket&) const = default;
};

/// The buckets of one scan with their hits, in the order each first appeared.
struct ScanHit {
  DenialBucket bucket;
  std::uint64_t hits = 0;
  bool operator==(const ScanHit&) const = default;
};

/// The path a refusal names just before `at` in `output`: back over spaces,
/// backticks, double quotes and colons, then the longest run of letters,
/// digits, "-", ".", "/", "_" and "~" ending there; empty unless it holds "/".
std::string refused_path_around(std::string_view output, std::size_t at);

/// The refusals in the tool outputs of `text` (JSON lines; lines that do not
/// parse are skipped), bucketed by rule and path.
std::vector<ScanHit> scan_transcript(std::string_view text);

/// What a paused ingest remembers for the daemon's life: when it last
/// journaled its "skipped" event, so a long pause journals one an hour, not
/// one a tick.
struct SkipMemory {
  std::optional<std::int64_t> last_skip;
};

/// One call of the sweep at Unix second `now` over the agents home: the
/// stamp gate, the pause gate, then the scan. Returns the `sandbox_denial`
/// events journaled. `sessions` is the Codex sessions tree (none: the Codex
/// home's).
std::uint64_t sandbox_ingest(const std::filesystem::path& agents_home, const events::EventEmitter& emitter,
                             std::int64_t now, SkipMemory& memory,
                             const std::optional<std::filesystem::path>& sessions = std::nullopt);

/// The arm's body on the blocking pool, with the daemon's one skip memory.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::daemon::sandbox_ingest
