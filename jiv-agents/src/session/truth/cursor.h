#pragma once
// The process-wide memory of session truth reads. The same sessions are asked
// about again and again while their transcripts grow, so each transcript keeps a
// read cursor: how far it has been folded, with the summary of what was folded.
// The next question reads only the complete lines appended since. Beside the
// cursors the cache keeps, each with its own lifetime, the transcript path found
// for a session, the latest listings of the Claude and Codex stores, OpenCode
// session summaries, recent verdicts and recent misses. It lives in memory only.
//
// Every operation of `TruthCursors` runs inside one `CursorAccess::with` call;
// none calls `with` itself. The cold read (`rebuild_file`) and the backward
// search (`scan_back`) touch no shared state and run outside the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "drivers/claude/claude_transcript_paths.h"
#include "gc/inventory/harness_store_index.h"
#include "session/truth/truth_record.h"

namespace jiv::session_truth {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

/// The three operations of one transcript format.
struct TranscriptFold {
  void (*fold)(TailSummary&, std::string_view line);
  bool (*boundary)(std::string_view line);
  /// Bytes every boundary line holds as written (ASCII, so decoding a line
  /// never adds or removes them): a line without them is no boundary, and
  /// only the lines with them are asked.
  std::string_view boundary_needle;
  /// Completes the summary from the file before `start`, the offset where the folded text begins.
  void (*backfill)(TailSummary&, const std::filesystem::path& path, uint64_t start);
  /// `fold` with the turns' facts held, for a run of lines with no boundary among them.
  void (*fold_held)(TailSummary&, std::string_view line, HeldTurns& held) = nullptr;
};

struct CursorEntry {
  TailSummary summary;
  Instant last_used;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;  ///< just past the last complete line folded
};

struct StoreEntry {
  std::optional<int64_t> version;
  TailSummary summary;
  Instant last_used;
};

/// What `rebuild_file` read: the summary and the cursor it leaves.
struct RebuiltFile {
  TailSummary summary;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t offset = 0;
};

/// A present answer of `read_cached`.
struct Cached {
  enum class Kind { Summary, Rebuild } kind = Kind::Rebuild;
  TailSummary summary;  ///< for Summary
};

/// Where an OpenCode session is read from on a miss.
struct OpencodeSource {
  std::filesystem::path db;
  std::string session_id;
};

/// A verdict of session truth, cached for a short while; itself optional.
using Verdict = std::optional<std::string>;

class TruthCursors {
 public:
  /// `clock` gives the instants every lifetime is measured in.
  explicit TruthCursors(std::function<Instant()> clock = [] { return MonoClock::now(); });

  void cache_path(const std::string& key, const std::filesystem::path& path);
  std::optional<std::filesystem::path> cached_path(const std::string& key);
  void note_miss(const std::string& key);
  bool recent_miss(const std::string& key);
  void cache_verdict(const std::string& key, Verdict verdict);
  std::optional<Verdict> cached_verdict(const std::string& key);

  /// The hits of the Claude stores `roots`, listed anew unless the kept listing
  /// is of the same roots in the same order and younger than `max_age`. Valid
  /// inside the `with` call that obtained them.
  const std::vector<claude_transcript_paths::Hit>& claude_hits(const std::vector<std::filesystem::path>& roots,
                                                               MonoClock::duration max_age);
  /// The entries of the Codex sessions tree `root` (else the Codex home's `sessions`).
  const gc_inventory::StoreListing& codex_files(const std::optional<std::filesystem::path>& root,
                                                MonoClock::duration max_age);

  /// The summary with the complete lines appended since the cursor folded in;
  /// Rebuild when there is no usable cursor; none when the file cannot be read.
  std::optional<Cached> read_cached(const std::filesystem::path& path, const TranscriptFold& fold);
  TailSummary insert_rebuilt(const std::filesystem::path& path, const RebuiltFile& rebuilt);
  /// The kept summary while both versions are present and equal; else read anew.
  TailSummary store_summary(const std::string& key, std::optional<int64_t> version, const OpencodeSource& source);
  void prune_idle();

  bool has_cursor(const std::filesystem::path& path) const { return cursors_.count(path) != 0; }
  bool has_store(const std::string& key) const { return stores_.count(key) != 0; }

 private:
  struct ClaudeListing {
    std::vector<std::filesystem::path> roots;
    std::vector<claude_transcript_paths::Hit> hits;
    Instant at;
  };
  struct CodexListing {
    gc_inventory::StoreListing files;
    std::optional<std::filesystem::path> root;
    Instant at;
  };

  std::function<Instant()> clock_;
  std::optional<ClaudeListing> claude_listing_;
  std::optional<CodexListing> codex_listing_;
  std::optional<Instant> last_prune_;
  std::map<std::filesystem::path, CursorEntry> cursors_;
  std::map<std::string, StoreEntry> stores_;
  std::map<std::string, std::pair<std::filesystem::path, Instant>> paths_;
  std::map<std::string, Instant> misses_;
  std::map<std::string, std::pair<Verdict, Instant>> verdicts_;
};

/// Exclusive access to a `TruthCursors`: the one way the truth readers reach it.
class CursorAccess {
 public:
  virtual ~CursorAccess() = default;

  /// Runs `f` with the cache to itself and returns what `f` returns.
  template <class F>
  std::invoke_result_t<F, TruthCursors&> with(F&& f) {
    using R = std::invoke_result_t<F, TruthCursors&>;
    if constexpr (std::is_void_v<R>) {
      enter([&](TruthCursors& c) { f(c); });
    } else {
      std::optional<R> out;
      enter([&](TruthCursors& c) { out.emplace(f(c)); });
      return std::move(*out);
    }
  }

 protected:
  virtual void enter(const std::function<void(TruthCursors&)>& f) = 0;
};

/// A cache behind one lock. A holder that fails part way leaves the state as it
/// stood; later holders go on with it.
class LockedCursors : public CursorAccess {
 public:
  explicit LockedCursors(std::function<Instant()> clock = [] { return MonoClock::now(); })
      : cursors_(std::move(clock)) {}

 protected:
  void enter(const std::function<void(TruthCursors&)>& f) override;

 private:
  std::mutex mu_;
  TruthCursors cursors_;
};

/// The process's one cache, created on first use.
LockedCursors& global();

/// Up to `to - from` bytes of the file from `from` on (fewer when it is shorter).
std::optional<std::string> read_range(const std::filesystem::path& path, uint64_t from, uint64_t to);

/// The cold read of a transcript's tail: from a 64 KiB window at the end, doubled
/// up to 4 MiB until the window holds the whole file, a boundary, or a recent
/// turn of the session's own; then the backfill of what the tail lacks.
std::optional<RebuiltFile> rebuild_file(const std::filesystem::path& path, const TranscriptFold& fold);

/// The extractor's answer for the newest line before `end` that holds `needle`
/// (not empty) and gives one, searching back at most `budget` bytes. The
/// extractor may be asked from several threads at once.
std::optional<std::string> scan_back(const std::filesystem::path& path, uint64_t end, std::string_view needle,
                                     uint64_t budget,
                                     const std::function<std::optional<std::string>(std::string_view)>& extractor);

}  // namespace jiv::session_truth
