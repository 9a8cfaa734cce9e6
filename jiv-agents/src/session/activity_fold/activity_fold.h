#pragma once
// The transcript activity fold. Each run brings one JSON cache up to date with
// what the machine's Claude Code and Codex transcripts gained since the last:
// per UTC hour, how many transcripts of each kind were active and how many
// build and test runs the agents issued, and the operator's complaints about
// slowness. A cursor per transcript keeps each run to the appended bytes, and a
// byte budget to a bounded amount of work, newest transcripts first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::activity_fold {

/// Where the transcripts are.
struct Roots {
  std::filesystem::path claude_projects;
  std::filesystem::path bus_log;
  std::optional<std::filesystem::path> codex_sessions;  ///< none: the Codex home's own
};

enum class Kind { Claude, Subagent, Codex };

/// One transcript to visit in a run.
struct Listed {
  std::filesystem::path path;
  std::string session;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;  ///< at listing; the run never reads past it
  Kind kind = Kind::Claude;
};

/// The fold's position in one file.
struct Cursor {
  std::uint64_t offset = 0;
  std::string head;  ///< SHA-256 hex of the first `head_len` bytes; empty when they could not be sampled
  std::uint64_t head_len = 0;
  std::optional<std::string> last_hour;
  bool operator==(const Cursor&) const = default;
};

struct HourCounts {
  std::uint64_t claude = 0, subagent = 0, codex = 0, cargo = 0, pytest = 0;
  bool operator==(const HourCounts&) const = default;
};

struct Slowdown {
  std::string ts, session, harness, text;
  bool operator==(const Slowdown&) const = default;
};

using Hours = std::map<std::string, HourCounts>;

struct CacheFile {
  std::uint32_t version = 1;
  std::map<std::string, Cursor> cursors;
  Hours hours;
  std::vector<Slowdown> slowdowns;
};

struct FoldReceipt {
  std::uint64_t files_read = 0, bytes_read = 0, pending_files = 0, pending_bytes = 0, replaced = 0;
  std::optional<std::string> cache_reset;
};

struct FoldResult {
  std::vector<Slowdown> slowdowns;
  Hours hours;
  FoldReceipt receipt;
};

/// The cache as it is stored: compact, keys in their fixed order.
std::string encode_cache(const CacheFile& cache);
/// The cache read back strictly (every key required but `last_hour`, none given
/// twice; a record may also be an array of its values); the reader's message otherwise.
Result<CacheFile, std::string> decode_cache(std::string_view text);
json_text::Json receipt_json(const FoldReceipt& receipt);

/// Brings the cache at `cache_path` up to date and answers everything it holds.
/// Under a lock on "{cache_path}.lock", so folds of one cache run one after the
/// other; the only error is a lock that cannot be taken.
Result<FoldResult, std::string> fold(const std::filesystem::path& cache_path, const Roots& roots,
                                     std::chrono::system_clock::time_point now, std::uint64_t window_days,
                                     std::optional<std::uint64_t> max_bytes);

/// "YYYY-MM-DDTHH" in UTC.
std::string hour_string(std::chrono::system_clock::time_point t);

/// SHA-256 hex of the file's first min(n, 4096) bytes; none when it cannot be opened or read.
std::optional<std::string> head_sample(const std::filesystem::path& path, std::uint64_t n);

/// Counts each build/test run the text names into hours[hour].
void count_runs(std::string_view text, const std::string& hour, Hours& hours);

/// The call text of a Codex tool-call row: its payload's input, arguments or action.
std::optional<std::string> codex_row_call_text(const json_text::Json& row);

}  // namespace jiv::activity_fold
