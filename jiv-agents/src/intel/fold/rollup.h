#pragma once
// The rollup cache: per Claude or Codex transcript, what the fold has taken in
// so far and up to which byte, so a later run reads only what was appended.
// Its file format, the check that a transcript is still the file an entry
// describes, the pass over the appended bytes, and the session row built from
// an entry under the same rules as a full read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "evidence/sources/sources.h"
#include "intel/records/records.h"
#include "session/truth/session_activity.h"

namespace jiv::intel {
struct FoldCtx;
}

namespace jiv::intel_rollup {

/// A turn whose author only the operator-submit witness can tell, kept so that
/// a submit recorded later still binds it.
struct BindableTurn {
  std::optional<std::int64_t> ms;
  bool command = false;  ///< a command invocation: counted as one whether or not it binds
  std::optional<std::int64_t> prev_assistant_ms;
  std::optional<std::string> ts;  ///< the row's `timestamp` when it is text
  bool operator==(const BindableTurn&) const = default;
};

/// A turn counted as the operator's without binding.
struct DirectTurn {
  std::optional<std::int64_t> ms;
  std::string ts;
  std::optional<std::int64_t> prev_assistant_ms;
  bool operator==(const DirectTurn&) const = default;
};

using Counts = std::map<std::string, std::uint64_t>;

/// What one transcript has given up to `offset`.
struct RollupEntry {
  std::uint64_t offset = 0;  ///< just after a line feed, or after a forced 8 MiB cut
  std::string head_sha;      ///< SHA-256 hex of the first `head_len` bytes
  std::uint64_t head_len = 0;
  std::string session;
  Counts counters;
  std::vector<BindableTurn> bindable;
  std::vector<DirectTurn> operator_direct;
  std::optional<std::int64_t> first_ms, last_ms;
  std::uint64_t tool_use = 0;
  session_activity::Tokens tokens;
  std::uint64_t lines_added = 0, lines_removed = 0;
  Counts tool_errors, languages;
  std::uint64_t aborted_turns = 0;
  std::optional<std::int64_t> last_assistant_ms;
  std::vector<std::string> relay_ids;           ///< sorted, no repeats
  std::vector<std::string> recent_message_ids;  ///< oldest first, at most 64
  Counts markers;
  bool operator==(const RollupEntry&) const = default;
};

inline constexpr std::uint32_t kVersion = 2;
/// How many recent assistant message ids an entry keeps.
inline constexpr std::size_t kRecentIds = 64;
/// The one buffer a tail pass reads through.
inline constexpr std::size_t kTailBuffer = 8 * 1024 * 1024;
/// The most bytes a head digest covers.
inline constexpr std::uint64_t kHeadCap = 4096;

/// The cache document: its version and the entries by transcript path.
struct RollupCache {
  std::uint32_t version = kVersion;
  std::map<std::string, RollupEntry> entries;
};

/// The cache as one run holds it.
struct RollupStore {
  std::filesystem::path path;  ///< rollups.json
  std::uint32_t version = kVersion;
  std::map<std::string, RollupEntry> entries;

  /// Drops the entries whose transcript has no readable metadata any more.
  void retain_existing();
};

/// The compact document: `version`, then `entries` by key, each entry's 20 keys in order.
std::string cache_json(const RollupCache& cache);
/// The document read back. Fails (with the reader's words) on a missing
/// required key, a key given twice, a wrong type or width, or trailing text.
Result<RollupCache, std::string> read_cache(std::string_view text);

/// The store at `path`: its entries when the file reads as a version-2
/// document, else none (a cache of any other shape costs one full backfill).
RollupStore load_store(const std::filesystem::path& path);
/// Prunes vanished transcripts and replaces the file through `rollups.json.tmp`
/// (mode 0600) and a rename; a failure leaves the old file and says nothing.
void save_store(RollupStore& store);

/// The entry check and the tail pass of one transcript: reuses the stored
/// entry when the file still has its head and is not shorter than its offset,
/// else starts one in the store; folds the whole lines appended since into it,
/// their text into `pass_text`. None when the head cannot be read: the store
/// then keeps what it had.
const RollupEntry* advance(RollupStore& store, const transcript_source::SessionFile& file,
                           const transcript_source::TranscriptSource& source, const intel::FoldCtx& ctx,
                           std::string& pass_text);

/// The session row of an entry, its waiting turns offered to the witness again.
intel::SessionRow build_row(std::string_view harness, const transcript_source::SessionFile& file,
                            const RollupEntry& entry, std::string_view pass_text, intel::FoldCtx& ctx);

}  // namespace jiv::intel_rollup
