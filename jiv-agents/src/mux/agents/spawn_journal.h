#pragma once
// The mux side's reading of the agents' event journal: which workers are still
// held (spawned with a harness session and not removed since), which names lost
// their registry row for an identity reason, which were reaped while their
// session stayed resumable, and which were ever spawned. The Core keeps one
// cache and refreshes it with every registry reading; a journal that only grew
// is read from where the last reading stopped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::mux_agents::spawn_journal {

/// A worker the journal shows as spawned and not removed.
struct HeldWorker {
  std::string name, provider, harness_session_id, cwd;
  bool operator==(const HeldWorker&) const = default;
};

/// The last resumable reap of a name; each field empty when the row lacked it.
struct ReapedMarker {
  std::string harness, harness_session_id, ts, basis;
  bool operator==(const ReapedMarker&) const = default;
};

struct SpawnJournal {
  std::optional<std::string> error;  ///< the first unreadable file's message
  std::map<std::pair<std::string, std::string>, HeldWorker> held;  ///< by (provider, session)
  std::map<std::string, std::string> identity_removals;            ///< name: reason
  std::map<std::string, ReapedMarker> reaped;
  std::set<std::string> spawned;
  bool operator==(const SpawnJournal&) const = default;
};

/// One source file as a scan saw it; time zero and size 0 when unreadable.
struct Stamp {
  std::filesystem::path path;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

/// The rotated segments "events.jsonl.N" of a directory, by N.
std::vector<std::filesystem::path> spawn_receipt_segments(const std::filesystem::path& dir);
/// The segments' stamps, then the journal file's.
std::vector<Stamp> segment_stamps(const std::filesystem::path& journal);

/// The journal's text (the store's rows of the four types when the store exists,
/// else the segments then the file) and the first read failure.
std::pair<std::string, std::optional<std::string>> read_journal_text_at(const std::filesystem::path& journal);

/// The answers of a journal text.
SpawnJournal parse_journal_events(std::string_view text);
SpawnJournal scan_journal_at(const std::filesystem::path& journal);
/// The agents home's journal, beside the registry.
SpawnJournal scan_spawn_journal();

/// The answers kept up to date line by line, so a journal that grew is read on
/// from where it stopped.
class JournalParser {
 public:
  void feed_text(std::string_view text);
  void feed_line(std::string_view line);
  const SpawnJournal& result() const { return journal_; }
  SpawnJournal& result() { return journal_; }

 private:
  SpawnJournal journal_;
};

class JournalCache {
 public:
  /// A cache of the agents home's journal, scanned once.
  static JournalCache load();
  /// Scans `journal` anew.
  void rescan(const std::filesystem::path& journal);
  /// Rescans when the sources changed or the last scan had an error; true when it
  /// read anything. Growth of the live file alone is read from the last offset.
  bool refresh();
  const SpawnJournal& journal() const { return parser_.result(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  bool read_appended(const std::vector<Stamp>& fresh);
  std::filesystem::path path_;
  std::vector<Stamp> stamps_;
  JournalParser parser_;
  // Where the live file's next unread line starts, and the bytes just before it,
  // which must be unchanged for an appended read to continue the last one.
  std::optional<uint64_t> live_offset_;
  std::string live_tail_;
};

}  // namespace jiv::mux_agents::spawn_journal
