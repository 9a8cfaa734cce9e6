#include "session/truth/cursor.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <thread>

#include "base/parallel/kept_threads.h"
#include "base/text/text.h"
#include "drivers/codex/codex_store.h"
#include "os/safe_read/safe_read.h"
#include "session/truth/opencode_store.h"

namespace jiv::session_truth {

namespace fs = std::filesystem;

namespace {

using std::chrono::seconds;

constexpr seconds kCursorIdle{600};
constexpr seconds kPathLife{60};
constexpr seconds kMissLife{60};
constexpr seconds kVerdictLife{15};
constexpr seconds kPruneEvery{60};
constexpr std::size_t kOpencodeRecords = 40;

constexpr uint64_t kFirstWindow = 64 * 1024;
constexpr uint64_t kLastWindow = 4 * 1024 * 1024;
constexpr uint64_t kRecentOwnTurn = 40;
constexpr uint64_t kScanChunk = 256 * 1024;
constexpr uint64_t kMaxCarry = 4 * 1024 * 1024;
// A run this long is folded in pieces that the calling thread shares with the
// kept threads: reading the lines is nearly all of a cold rebuild's work.
constexpr uint64_t kPieceBytes = 512 * 1024;

// The processors to share a wide window's work with; read once, since asking
// reads a kernel file, and only a number of helpers follows from it.
unsigned cores() {
  static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

// An age is never negative, and the lifetimes count whole seconds.
bool younger(Instant now, Instant then, seconds life) {
  if (then >= now) return true;
  return std::chrono::duration_cast<seconds>(now - then) < life;
}

struct FileMeta {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
};

std::optional<FileMeta> meta_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMeta{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size)};
}

// One line of a consumed piece: where it starts in the file and its text, a
// carriage return before the newline dropped.
struct Line {
  uint64_t offset;
  std::string_view text;
};

// The lines of `bytes` (which end at a newline), skipping the blank ones.
// Splitting before decoding is safe: a newline byte never sits inside a UTF-8
// sequence, so each line decodes as it would inside the whole.
std::vector<Line> complete_lines(std::string_view bytes, uint64_t base) {
  std::vector<Line> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = bytes.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that opens with a printable ASCII byte is not blank, and most do.
    const bool solid = !line.empty() && line.front() > ' ' && line.front() < 0x7F;
    if (solid || !text::trim(line, text::Blanks::Unicode).empty()) out.push_back({base + pos, line});
    pos = nl + 1;
  }
  return out;
}

// The lines of a window as the fold reads them: valid UTF-8 (an invalid line
// decoded with replacement), each decoded once. One check of the whole window
// stands for all its lines: a newline byte never sits inside a sequence.
class WindowTexts {
 public:
  WindowTexts(std::string_view window, const std::vector<Line>& lines) : WindowTexts(lines, text::valid_utf8(window)) {}
  WindowTexts(const std::vector<Line>& lines, bool all_valid) : lines_(lines), all_valid_(all_valid) {}

  bool all_valid() const { return all_valid_; }

  std::string_view at(std::size_t i) {
    const std::string_view raw = lines_[i].text;
    if (all_valid_ || text::valid_utf8(raw)) return raw;
    return decoded_.emplace_back(text::utf8_lossy(raw));
  }

 private:
  const std::vector<Line>& lines_;
  bool all_valid_;
  std::deque<std::string> decoded_;
};

// The index of the last line of `lines` (views into `window`) that is a
// boundary. Only the lines that hold the fold's needle are asked.
std::optional<std::size_t> last_boundary(std::string_view window, const std::vector<Line>& lines,
                                         const TranscriptFold& fold, WindowTexts& texts,
                                         const std::vector<std::size_t>& hits) {
  std::optional<std::size_t> asked;
  for (std::size_t h = hits.size(); h-- > 0;) {
    const char* at = window.data() + hits[h];
    auto after = std::upper_bound(lines.begin(), lines.end(), at,
                                  [](const char* p, const Line& line) { return p < line.text.data(); });
    if (after == lines.begin()) continue;
    const std::size_t i = static_cast<std::size_t>(after - lines.begin()) - 1;
    if (at + fold.boundary_needle.size() > lines[i].text.data() + lines[i].text.size()) continue;
    if (asked == i) continue;
    asked = i;
    if (fold.boundary(texts.at(i))) return i;
  }
  return std::nullopt;
}

// The held fold of `lines` from `first` on, which hold no boundary, settled.
// Each piece is folded from an empty summary and the pieces joined in file
// order, which leaves what one pass leaves.
void fold_held_run(TailSummary& summary, const std::vector<Line>& lines, std::size_t first, bool all_valid,
                   const TranscriptFold& fold) {
  HeldTurns held;
  const uint64_t bytes = first < lines.size() ? lines.back().offset - lines[first].offset : 0;
  const unsigned pieces = static_cast<unsigned>(cores() > 1 ? std::max<uint64_t>(1, bytes / kPieceBytes) : 1);
  if (pieces <= 1) {
    WindowTexts texts(lines, all_valid);
    for (std::size_t i = first; i < lines.size(); ++i) fold.fold_held(summary, texts.at(i), held);
    summary.settle(held);
    return;
  }
  struct Piece {
    std::size_t from = 0, to = 0;
    TailSummary summary;
    HeldTurns held;
    std::exception_ptr failure;
  };
  std::vector<Piece> parts(pieces);
  // Cut at the lines nearest to even byte shares.
  for (unsigned k = 0; k < pieces; ++k) {
    const uint64_t at = lines[first].offset + bytes * k / pieces;
    parts[k].from = k == 0 ? first
                           : static_cast<std::size_t>(
                                 std::lower_bound(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), at,
                                                  [](const Line& l, uint64_t o) { return l.offset < o; }) -
                                 lines.begin());
  }
  for (unsigned k = 0; k < pieces; ++k) parts[k].to = k + 1 < pieces ? parts[k + 1].from : lines.size();
  const auto run = [&](Piece& part) {
    try {
      WindowTexts texts(lines, all_valid);
      for (std::size_t i = part.from; i < part.to; ++i) fold.fold_held(part.summary, texts.at(i), part.held);
    } catch (...) {
      part.failure = std::current_exception();
    }
  };
  slices::in_turns(parts.size(), [&](std::size_t k) { run(parts[k]); });
  for (auto& part : parts) {
    if (part.failure) std::rethrow_exception(part.failure);
    summary.join_run(std::move(part.summary), std::move(part.held), held);
  }
  summary.settle(held);
}

void fold_lines(TailSummary& summary, std::string_view consumed, uint64_t base, const TranscriptFold& fold) {
  const auto lines = complete_lines(consumed, base);
  WindowTexts texts(consumed, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = texts.at(i);
    if (text.find(fold.boundary_needle) != std::string_view::npos && fold.boundary(text))
      summary = TailSummary::after_boundary(summary, text);
    else
      fold.fold(summary, text);
  }
}

// The complete lines of the last `window` bytes of a file `length` long: the
// bytes read, the lines kept (a partial first line dropped when the window
// starts inside the file), whether they are all valid UTF-8 and the last
// boundary among them. Held in place, since the lines are views of the bytes.
struct Window {
  std::string bytes;
  uint64_t text_start = 0;
  std::string_view kept;
  std::vector<Line> lines;
  bool all_valid = true;
  std::optional<std::size_t> boundary;
};

bool read_window(const fs::path& path, uint64_t length, uint64_t window, const TranscriptFold& fold, Window& out) {
  const uint64_t start = length > window ? length - window : 0;
  auto bytes = read_range(path, start, length);
  if (!bytes) return false;
  out.bytes = std::move(*bytes);
  std::string_view kept = out.bytes;
  uint64_t dropped = 0;
  if (start > 0) {
    const std::size_t first_nl = kept.find('\n');
    dropped = first_nl == std::string_view::npos ? kept.size() : first_nl + 1;
    kept.remove_prefix(dropped);
  }
  const std::size_t last_nl = kept.rfind('\n');
  out.kept = last_nl == std::string_view::npos ? std::string_view() : kept.substr(0, last_nl + 1);
  out.text_start = start + dropped;
  // Three passes over the same bytes, apart from each other: on a wide window
  // they are shared with the kept threads.
  std::vector<std::size_t> hits;
  std::exception_ptr failures[3];
  const auto pass = [&](std::size_t i) {
    try {
      if (i == 0) out.lines = complete_lines(out.kept, out.text_start);
      if (i == 1) out.all_valid = text::valid_utf8(out.kept);
      if (i == 2) hits = text::find_all(out.kept, fold.boundary_needle);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  if (out.kept.size() >= kPieceBytes && cores() > 1) {
    slices::in_turns(3, pass);
  } else {
    for (std::size_t i = 0; i < 3; ++i) pass(i);
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  WindowTexts texts(out.lines, out.all_valid);
  out.boundary = last_boundary(out.kept, out.lines, fold, texts, hits);
  return true;
}

// Small shares, so that the threads that wake late take fewer and the calling one more.
constexpr uint64_t kShare = 256 * 1024;

// The text of the lines of a file that start in a share [from, to) of a run
// of bytes that ends at `end`, as one read of the run would split them: the
// first share of a run read from inside the file drops all up to its first
// newline; the others read the byte before, which tells whether a line starts
// at their first. The last line starting in the share is read on to its end:
// a newline, or `end` itself when `open_end` (else a line still being written
// at `end` is no line). `main` holds whole lines and `last` (when not empty)
// the one that ran on past what was read at first; `span` is what they cover.
// Held in place: the views are of its own strings.
struct ShareText {
  std::string buf, tail;
  std::string_view main, last;
  uint64_t main_at = 0, last_at = 0;
  std::optional<std::pair<uint64_t, uint64_t>> span;
};

bool read_share(const fs::path& path, uint64_t from, uint64_t to, bool first_share, uint64_t end, bool open_end,
                ShareText& out) {
  // Read past a share's end at once: most lines end within it.
  constexpr uint64_t kOverlap = 4 * 1024;
  const bool last_share = to >= end;
  const uint64_t base = first_share ? from : from - 1;
  auto got = read_range(path, base, last_share ? end : std::min(end, to + kOverlap));
  if (!got) return false;
  out.buf = std::move(*got);
  const std::string_view buf = out.buf;
  std::size_t first = 0;
  if (base > 0) {
    const std::size_t nl = buf.find('\n');
    first = nl == std::string_view::npos ? buf.size() : nl + 1;
  }
  const std::size_t limit = static_cast<std::size_t>(to - base);
  if (first >= limit) return true;  // no line starts in this share
  const auto hold = [&](std::size_t stop) {
    out.main = buf.substr(first, stop - first);
    out.main_at = base + first;
    out.span = std::make_pair(base + first, base + stop);
  };
  if (last_share) {
    if (open_end) {
      hold(buf.size());
    } else {
      const std::size_t nl = buf.rfind('\n');
      if (nl != std::string_view::npos && nl >= first) hold(nl + 1);
    }
    return true;
  }
  // The last line starting in the share ends at the first newline from the share's last byte on.
  const std::size_t nl = buf.find('\n', limit - 1);
  if (nl != std::string_view::npos) {
    hold(nl + 1);
    return true;
  }
  // A long last line: read on to its end, on its own.
  const std::size_t before = buf.rfind('\n', limit - 1);
  const std::size_t last_start = before == std::string_view::npos || before + 1 < first ? first : before + 1;
  out.tail.assign(buf.substr(last_start));
  bool ended = false;
  while (!ended && base + last_start + out.tail.size() < end) {
    const uint64_t more_from = base + last_start + out.tail.size();
    auto more = read_range(path, more_from, std::min(end, more_from + std::max<uint64_t>(kOverlap, out.tail.size())));
    if (!more || more->empty()) break;
    const std::size_t nl_more = more->find('\n');
    ended = nl_more != std::string::npos;
    out.tail.append(*more, 0, ended ? nl_more + 1 : more->size());
  }
  if (!ended && open_end && base + last_start + out.tail.size() == end) ended = true;
  if (last_start > first || ended) hold(last_start);
  if (ended) {
    out.last = out.tail;
    out.last_at = base + last_start;
    out.span->second = out.last_at + out.last.size();
  }
  return true;
}

// The widest window read and folded in pieces at once, the pieces taken by
// the calling thread and the kept threads, each reading, splitting, checking
// and folding its share of the bytes: the summary and where the text it
// folded begins and ends. A piece holds the lines that start in its share and
// reads past the share's end for the rest of the last. `Boundary` when a
// boundary lies in the window (it is then read step by step); `Plain` when the
// window is not worth the pieces or their texts do not meet (the file changed
// under the reads), to be read in one pass instead.
struct WidestFold {
  enum class Kind { Folded, Boundary, Unreadable, Plain } kind = Kind::Plain;
  TailSummary summary;
  uint64_t text_start = 0;
  uint64_t text_end = 0;
};

WidestFold fold_widest(const fs::path& path, uint64_t length, const TranscriptFold& fold) {
  WidestFold out;
  const uint64_t start = length > kLastWindow ? length - kLastWindow : 0;
  const uint64_t bytes = length - start;
  const std::size_t pieces = static_cast<std::size_t>(bytes / kShare);
  if (pieces < 2 || cores() < 2 || !fold.fold_held) return out;
  struct Piece {
    ShareText text;
    bool unreadable = false;
    TailSummary summary;
    HeldTurns held;
    std::exception_ptr failure;
  };
  std::vector<Piece> parts(pieces);
  std::atomic<bool> boundary{false};
  const auto share = [&](std::size_t k) { return start + bytes * k / pieces; };
  // Splits, checks and folds one run of complete lines of a piece.
  const auto take = [&](Piece& part, std::string_view text, uint64_t offset) {
    const auto lines = complete_lines(text, offset);
    WindowTexts texts(text, lines);
    if (last_boundary(text, lines, fold, texts, text::find_all(text, fold.boundary_needle))) boundary = true;
    if (boundary) return;  // the window is read another way: a fold here would be lost
    for (std::size_t i = 0; i < lines.size(); ++i) fold.fold_held(part.summary, texts.at(i), part.held);
  };
  const auto run = [&](std::size_t k) {
    Piece& part = parts[k];
    try {
      if (!read_share(path, share(k), share(k + 1), k == 0, length, false, part.text)) {
        part.unreadable = true;
        return;
      }
      if (!part.text.span) return;
      take(part, part.text.main, part.text.main_at);
      if (!part.text.last.empty()) take(part, part.text.last, part.text.last_at);
    } catch (...) {
      part.failure = std::current_exception();
    }
  };
  slices::in_turns(pieces, run);
  for (auto& part : parts)
    if (part.failure) std::rethrow_exception(part.failure);
  for (auto& part : parts)
    if (part.unreadable) {
      out.kind = WidestFold::Kind::Unreadable;
      return out;
    }
  if (boundary) {
    out.kind = WidestFold::Kind::Boundary;
    return out;
  }
  // The pieces' texts must meet end to end, as the lines of one read would.
  std::optional<uint64_t> text_start, text_end;
  for (const auto& part : parts) {
    if (!part.text.span) continue;
    if (text_end && *text_end != part.text.span->first) return out;
    if (!text_start) text_start = part.text.span->first;
    text_end = part.text.span->second;
  }
  if (!text_start) return out;
  HeldTurns held;
  for (auto& part : parts)
    if (part.text.span) out.summary.join_run(std::move(part.summary), std::move(part.held), held);
  out.summary.settle(held);
  out.kind = WidestFold::Kind::Folded;
  out.text_start = *text_start;
  out.text_end = *text_end;
  return out;
}

}  // namespace

TruthCursors::TruthCursors(std::function<Instant()> clock) : clock_(std::move(clock)) {}

void TruthCursors::cache_path(const std::string& key, const fs::path& path) { paths_[key] = {path, clock_()}; }

std::optional<fs::path> TruthCursors::cached_path(const std::string& key) {
  auto it = paths_.find(key);
  if (it == paths_.end()) return std::nullopt;
  if (younger(clock_(), it->second.second, kPathLife) && meta_of(it->second.first)) return it->second.first;
  paths_.erase(it);
  return std::nullopt;
}

void TruthCursors::note_miss(const std::string& key) { misses_[key] = clock_(); }

bool TruthCursors::recent_miss(const std::string& key) {
  auto it = misses_.find(key);
  if (it == misses_.end()) return false;
  if (younger(clock_(), it->second, kMissLife)) return true;
  misses_.erase(it);
  return false;
}

void TruthCursors::cache_verdict(const std::string& key, Verdict verdict) {
  verdicts_[key] = {std::move(verdict), clock_()};
}

std::optional<Verdict> TruthCursors::cached_verdict(const std::string& key) {
  auto it = verdicts_.find(key);
  if (it == verdicts_.end() || !younger(clock_(), it->second.second, kVerdictLife)) return std::nullopt;
  return it->second.first;
}

const std::vector<claude_transcript_paths::Hit>& TruthCursors::claude_hits(const std::vector<fs::path>& roots,
                                                                           MonoClock::duration max_age) {
  const Instant now = clock_();
  if (claude_listing_ && claude_listing_->roots == roots &&
      (claude_listing_->at >= now || now - claude_listing_->at < max_age))
    return claude_listing_->hits;
  std::vector<claude_transcript_paths::Hit> hits;
  for (const auto& root : roots) {
    auto listed = claude_transcript_paths::store_listing(root);
    hits.insert(hits.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  }
  claude_listing_ = ClaudeListing{roots, std::move(hits), now};
  return claude_listing_->hits;
}

const gc_inventory::StoreListing& TruthCursors::codex_files(const std::optional<fs::path>& root,
                                                            MonoClock::duration max_age) {
  std::optional<fs::path> dir = root;
  if (!dir)
    if (auto home = codex_store::codex_home()) dir = *home / "sessions";
  const Instant now = clock_();
  if (codex_listing_ && codex_listing_->root == dir &&
      (codex_listing_->at >= now || now - codex_listing_->at < max_age))
    return codex_listing_->files;
  // The tolerant walk: one folder that cannot be read must not hide the rest.
  gc_inventory::StoreListing files;
  if (dir) files = codex_store::sessions_tree(*dir);
  codex_listing_ = CodexListing{std::move(files), dir, now};
  return codex_listing_->files;
}

std::optional<Cached> TruthCursors::read_cached(const fs::path& path, const TranscriptFold& fold) {
  prune_idle();
  auto meta = meta_of(path);
  if (!meta) return std::nullopt;
  auto it = cursors_.find(path);
  if (it == cursors_.end()) return Cached{Cached::Kind::Rebuild, {}};
  CursorEntry& entry = it->second;
  if (entry.dev != meta->dev || entry.ino != meta->ino || meta->size < entry.offset) {
    cursors_.erase(it);
    return Cached{Cached::Kind::Rebuild, {}};
  }
  entry.last_used = clock_();
  if (meta->size == entry.offset) return Cached{Cached::Kind::Summary, entry.summary};
  auto bytes = read_range(path, entry.offset, meta->size);
  if (!bytes) return std::nullopt;
  const std::size_t last_nl = bytes->rfind('\n');
  if (last_nl != std::string::npos) {
    const std::string_view consumed = std::string_view(*bytes).substr(0, last_nl + 1);
    fold_lines(entry.summary, consumed, entry.offset, fold);
    entry.offset += consumed.size();
  }
  return Cached{Cached::Kind::Summary, entry.summary};
}

TailSummary TruthCursors::insert_rebuilt(const fs::path& path, const RebuiltFile& rebuilt) {
  cursors_[path] = CursorEntry{rebuilt.summary, clock_(), rebuilt.dev, rebuilt.ino, rebuilt.offset};
  return rebuilt.summary;
}

TailSummary TruthCursors::store_summary(const std::string& key, std::optional<int64_t> version,
                                        const OpencodeSource& source) {
  prune_idle();
  auto it = stores_.find(key);
  if (it != stores_.end() && version && it->second.version && *version == *it->second.version) {
    it->second.last_used = clock_();
    return it->second.summary;
  }
  TailSummary summary;
  for (auto& record : opencode_records_db(source.db, source.session_id, kOpencodeRecords))
    summary.push(std::move(record.role), record.text, record.timestamp);
  stores_[key] = StoreEntry{version, summary, clock_()};
  return summary;
}

void TruthCursors::prune_idle() {
  const Instant now = clock_();
  if (last_prune_ && younger(now, *last_prune_, kPruneEvery)) return;
  last_prune_ = now;
  std::erase_if(cursors_, [&](const auto& e) { return !younger(now, e.second.last_used, kCursorIdle); });
  std::erase_if(stores_, [&](const auto& e) { return !younger(now, e.second.last_used, kCursorIdle); });
  std::erase_if(paths_, [&](const auto& e) { return !younger(now, e.second.second, kPathLife); });
  std::erase_if(misses_, [&](const auto& e) { return !younger(now, e.second, kMissLife); });
  std::erase_if(verdicts_, [&](const auto& e) { return !younger(now, e.second.second, kVerdictLife); });
}

void LockedCursors::enter(const std::function<void(TruthCursors&)>& f) {
  std::lock_guard<std::mutex> hold(mu_);
  f(cursors_);
}

LockedCursors& global() {
  static LockedCursors instance;
  return instance;
}

std::optional<std::string> read_range(const fs::path& path, uint64_t from, uint64_t to) {
  if (to <= from) {
    // Still a read of the file: a path that is gone or not a regular file is no range.
    auto probe = safe_read::read_regular_span(path, from, 0);
    if (!probe) return std::nullopt;
    return std::string();
  }
  auto bytes = safe_read::read_regular_span(path, from, static_cast<std::size_t>(to - from));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<RebuiltFile> rebuild_file(const fs::path& path, const TranscriptFold& fold) {
  auto meta = meta_of(path);
  if (!meta) return std::nullopt;
  const uint64_t length = meta->size;
  uint64_t window = kFirstWindow;
  // The widest window, when the look for its boundary found none: it is then
  // folded as it was read and split.
  std::optional<Window> widest;
  while (true) {
    std::optional<Window> narrow;
    Window* w = nullptr;
    if (widest) {
      w = &*widest;
    } else {
      w = &narrow.emplace();
      if (!read_window(path, length, window, fold, *w)) return std::nullopt;
    }
    const auto& lines = w->lines;
    const std::optional<std::size_t> boundary = w->boundary;

    // Each line decoded at most once, and only the lines that hold the
    // boundary's bytes asked whether they are one.
    WindowTexts texts(lines, w->all_valid);
    TailSummary summary;
    std::size_t first = 0;
    if (boundary) {
      summary = TailSummary::after_boundary(summary, texts.at(*boundary));
      first = *boundary + 1;
    }
    // No boundary lies past `first`, so the facts of the turns are made only
    // for those the summary keeps.
    if (fold.fold_held) {
      fold_held_run(summary, lines, first, w->all_valid, fold);
    } else {
      for (std::size_t i = first; i < lines.size(); ++i) fold.fold(summary, texts.at(i));
    }

    const bool final = widest || window >= length || boundary ||
                       (summary.last_non_peer_turn && summary.records_since_non_peer < kRecentOwnTurn) ||
                       window >= kLastWindow;
    if (!final) {
      window = std::min(2 * window, kLastWindow);
      // A window that holds 40 records and is still undecided leaves every wider
      // one undecided too (their newest own turn, if any, has those 40 after
      // it), unless a wider one reaches a boundary: without a boundary in the
      // widest window, only the widest can be final, so it is folded alone.
      if (summary.records >= kRecentOwnTurn && window < kLastWindow && window < length) {
        WidestFold wide = fold_widest(path, length, fold);
        if (wide.kind == WidestFold::Kind::Folded) {
          if (fold.backfill) fold.backfill(wide.summary, path, wide.text_start);
          return RebuiltFile{std::move(wide.summary), meta->dev, meta->ino, wide.text_end};
        }
        if (wide.kind != WidestFold::Kind::Plain) continue;  // widen step by step, as below
        widest.emplace();
        // Unreadable or holding a boundary: widen step by step as before.
        if (!read_window(path, length, kLastWindow, fold, *widest) || widest->boundary)
          widest.reset();
        else
          window = kLastWindow;
      }
      continue;
    }
    // The search for what the tail lacks starts where the summary starts: at
    // the boundary when there is one, so that a model named between the window's
    // start and the boundary is found before any older one.
    const uint64_t backfill_from = boundary ? lines[*boundary].offset : w->text_start;
    if (fold.backfill) fold.backfill(summary, path, backfill_from);
    return RebuiltFile{std::move(summary), meta->dev, meta->ino, w->text_start + w->kept.size()};
  }
}

namespace {

using Extractor = std::function<std::optional<std::string>(std::string_view)>;

// The extractor's answer for the last line of `lines` that holds `needle` and
// gives one; the text after the last newline is a line too. The needle is
// sought in the whole text at once, and each line holding it is tried once,
// the last first, while `go_on` allows.
std::optional<std::string> newest_answer(std::string_view lines, std::string_view needle, const Extractor& extractor,
                                         const std::function<bool()>& go_on = {}) {
  const auto hits = text::find_all(lines, needle);
  std::optional<std::size_t> tried;
  std::string decoded;
  for (std::size_t h = hits.size(); h-- > 0;) {
    const std::size_t nl = hits[h] == 0 ? std::string_view::npos : lines.rfind('\n', hits[h] - 1);
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    if (tried == line_start) continue;
    tried = line_start;
    if (go_on && !go_on()) return std::nullopt;
    const std::size_t line_end = std::min(lines.find('\n', hits[h]), lines.size());
    std::string_view text = lines.substr(line_start, line_end - line_start);
    if (!text::valid_utf8(text)) {
      decoded = text::utf8_lossy(text);
      text = decoded;
    }
    if (auto answer = extractor(text)) return answer;
  }
  return std::nullopt;
}

// The search of [lower, end) in shares the calling thread and the kept threads
// take newest first: each share's lines are those that start in it, and the
// newest share with an answer gives it. A share older than one already
// answered stops.
std::optional<std::string> scan_back_in_shares(const fs::path& path, uint64_t lower, uint64_t end,
                                               std::string_view needle, const Extractor& extractor) {
  const std::size_t shares = static_cast<std::size_t>((end - lower) / kShare);
  const auto share = [&](std::size_t k) { return lower + (end - lower) * k / shares; };
  struct Found {
    bool unreadable = false;
    std::optional<std::string> answer;
    std::exception_ptr failure;
  };
  std::vector<Found> found(shares);
  std::atomic<std::size_t> answered{shares};  // the newest item with an answer
  slices::in_turns(shares, [&](std::size_t i) {
    const auto go_on = [&] { return i < answered.load(); };
    if (!go_on()) return;
    try {
      const std::size_t k = shares - 1 - i;
      ShareText text;
      if (!read_share(path, share(k), share(k + 1), k == 0, end, true, text)) {
        found[i].unreadable = true;
        return;
      }
      auto answer = newest_answer(text.last, needle, extractor, go_on);
      if (!answer) answer = newest_answer(text.main, needle, extractor, go_on);
      if (!answer) return;
      found[i].answer = std::move(answer);
      for (std::size_t seen = answered.load(); i < seen && !answered.compare_exchange_weak(seen, i);) {
      }
    } catch (...) {
      found[i].failure = std::current_exception();
    }
  });
  // Newest first, as one search back would meet them.
  for (auto& f : found) {
    if (f.failure) std::rethrow_exception(f.failure);
    if (f.unreadable) return std::nullopt;
    if (f.answer) return std::move(f.answer);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> scan_back(const fs::path& path, uint64_t end, std::string_view needle, uint64_t budget,
                                     const std::function<std::optional<std::string>(std::string_view)>& extractor) {
  const uint64_t lower = end > budget ? end - budget : 0;
  if (lower >= end) return std::nullopt;
  // No line of a search this short is so long that the search would stop at it.
  if ((end - lower) / kShare >= 2 && end - lower <= kMaxCarry && cores() > 1)
    return scan_back_in_shares(path, lower, end, needle, extractor);
  uint64_t chunk_end = end;
  // The bytes at the chunk's end that begin a line it holds the rest of: read
  // again with the chunk, so that the line is whole without a copy.
  uint64_t carry = 0;
  while (true) {
    const uint64_t chunk_start = chunk_end - lower > kScanChunk ? chunk_end - kScanChunk : lower;
    auto bytes = read_range(path, chunk_start, chunk_end + carry);
    if (!bytes) return std::nullopt;
    std::string_view searched = *bytes;
    uint64_t next_carry = 0;
    if (chunk_start > 0) {
      const std::size_t first_nl = searched.find('\n');
      if (first_nl == std::string_view::npos) {
        next_carry = searched.size();
        searched = {};
      } else {
        next_carry = first_nl;
        searched.remove_prefix(first_nl + 1);
      }
    }
    if (auto answer = newest_answer(searched, needle, extractor)) return answer;
    if (next_carry > kMaxCarry || chunk_start == lower) return std::nullopt;
    chunk_end = chunk_start;
    carry = next_carry;
  }
}

}  // namespace jiv::session_truth
