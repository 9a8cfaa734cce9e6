#pragma once
// The tool activity scan: every registry row of a Claude or Codex session
// carries how many tools its session called and how many of those calls failed
// or were refused, folded from its transcript. A table that lives as long as
// the daemon remembers how far each transcript was read, so a scan reads only
// the lines appended since the last one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/context/context.h"

namespace jiv::tool_activity {

using Instant = std::chrono::steady_clock::time_point;

/// A fold not read for this long is dropped by the next pass.
inline constexpr std::chrono::seconds kRetention{86'400};
/// At most this many bytes of one transcript are read by one pass; the rest
/// waits for the next, so a transcript that grew by gigabytes cannot hold the
/// registry lock for long.
inline constexpr std::uint64_t kPassBytes = 8u << 20;

/// The reading state of one transcript.
struct ToolFold {
  std::uint64_t offset = 0;  ///< bytes consumed: always the end of a whole line (or of a skipped run)
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::optional<Instant> scanned_at;
  /// The bytes at `offset` continue a line longer than one pass reads; they are
  /// passed over up to its end, since such a line is never read whole.
  bool in_long_line = false;

  /// Folds the whole lines appended since `offset` (at most `budget` bytes):
  /// "codex" reads the Codex rollout form, any other word the Claude transcript
  /// form. A file now shorter than `offset` is read again from its start.
  void absorb(const std::filesystem::path& transcript, std::string_view harness, std::uint64_t budget = kPassBytes);
  /// `absorb` of a transcript already open for reading as `fd`.
  void absorb_open(int fd, std::string_view harness, std::uint64_t budget = kPassBytes);
};

/// The folds by harness session id, behind one mutex.
struct FoldTable {
  std::mutex lock;
  std::map<std::string, ToolFold> folds;
};

/// The daemon's own table.
FoldTable& folds();

/// One scan pass at `now` over the home's registry: each row's totals written in
/// one registry transaction, then the folds not read for a day dropped.
void scan_pass(const paths::AgentsHome& home, FoldTable& table, Instant now);

/// The fleet arm: a pass over the daemon's table now.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::tool_activity
