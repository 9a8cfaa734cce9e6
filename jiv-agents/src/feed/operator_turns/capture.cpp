/*
 * Builds the queue of operator turns that a session has not acknowledged, from a transcript with
 * one JSON row per line. Each call loads the saved cursor, scans only the whole lines added since,
 * drops the turns named in the ledger, saves the state and reports what is left. The state is a
 * cache: when it does not fit the transcript, scanning starts over. The ledger is not: if it
 * exists but cannot be read or parsed, the call fails before the state is saved.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "base/digest/sha1.h"
#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/provenance/turns.h"
#include "feed/operator_turns/internal/files.h"
#include "feed/operator_turns/operator_turns.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"

namespace jiv::operator_turns {

namespace fs = std::filesystem;

namespace {

// At most this many bytes from the start of the transcript are digested to tell whether a saved
// cursor still belongs to it.
constexpr std::size_t kHeadBytes = 4096;

std::string sys_error(int e) { return std::strerror(e); }

// Reads from `at` to the end of the file; false with errno set on failure.
bool read_from(int fd, std::uint64_t at, std::string& out) {
  // pread takes its own position and leaves the descriptor's alone, so the head and the rest can
  // be read in any order. Bytes are appended to `out`, which may hold a part of the file after a
  // failure.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
}

// Digests only head bytes before the cursor, so growth does not change the result. With the cursor
// at 100, a file grown from 100 to 9000 bytes still digests its first 100; with the cursor at
// 10000, the whole 4096-byte head counts.
std::string head_digest(std::string_view head, std::uint64_t offset) {
  return digest::hex(digest::sha256(head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), offset)))));
}

std::string sha1_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest::sha1(bytes)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Takes both integer forms the JSON library uses. Negative numbers, fractions and strings give
// none, and so does 3.0, which is stored as a float.
std::optional<std::uint64_t> nonneg_integer(const OJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The stored state when every check holds, else a fresh one: a torn, foreign
// or outdated state is rescanned from the start, which only costs time.
ScanState load_state(const fs::path& path, const std::string& transcript, std::uint64_t length,
                     std::string_view head) {
  ScanState fresh;
  fresh.transcript = transcript;
  const auto text = read_whole(path);
  if (!text) return fresh;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return fresh;
  const OJson& d = *doc;
  auto member = [&](const char* key) -> const OJson* {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
  };
  const OJson* t = member("transcript");
  const OJson* off = member("offset");
  const OJson* line = member("line_no");
  const OJson* turns = member("turns");
  const OJson* skipped = member("skipped");
  const OJson* head_sha = member("head_sha256");
  if (!t || !t->is_string() || t->get_ref<const std::string&>() != transcript) return fresh;
  const auto offset = off ? nonneg_integer(*off) : std::nullopt;
  const auto line_no = line ? nonneg_integer(*line) : std::nullopt;
  // A cursor past the end means the transcript has become shorter since the state was saved.
  if (!offset || *offset > length || !line_no) return fresh;
  if (!turns || !turns->is_array() || !skipped || !skipped->is_object()) return fresh;
  // Catches a transcript replaced by one with another beginning, even when the new file is longer
  // than the cursor.
  if (!head_sha || !head_sha->is_string() || head_sha->get_ref<const std::string&>() != head_digest(head, *offset))
    return fresh;
  ScanState state;
  state.transcript = transcript;
  state.offset = *offset;
  state.line_no = *line_no;
  state.head_sha256 = head_sha->get<std::string>();
  state.turns = stored_turns_of(*turns);
  // A count that is no non-negative integer is left out by itself; it does not void the rest of
  // the state.
  for (auto it = skipped->begin(); it != skipped->end(); ++it)
    if (auto n = nonneg_integer(it.value())) state.skipped[it.key()] = *n;
  return state;
}

// An id that is absent, not a string or blank counts as none, so turn_id_of moves on to its next
// source.
std::optional<std::string> id_member(const provenance::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string turn_id_of(const provenance::Row& row, std::uint64_t line_no, const std::string& typed) {
  if (auto id = id_member(row, "uuid")) return *id;
  if (auto id = id_member(row, "id")) return *id;
  std::string stamp = "None";
  if (auto ts = row.find("timestamp"); ts != row.end() && ts->is_string()) stamp = ts->get<std::string>();
  return "derived-" + sha1_hex(std::to_string(line_no) + ":" + stamp + ":" + typed).substr(0, 12);
}

// Picks the operator turns out of the consumed lines into `state`.
void scan_lines(std::string_view consumed, ScanState& state, const std::set<std::string>& known) {
  // Starts with the turns already queued, so an id that appears again is kept only once, with its
  // first text.
  std::set<std::string> seen = known;
  std::uint64_t line_no = state.line_no;
  for (std::string_view line : queue_lines(consumed)) {
    // Counted before any check, so blank, broken and skipped lines advance the number too. Derived
    // ids depend on this position.
    const std::uint64_t this_line = line_no++;
    // With these arguments parse returns a discarded value instead of throwing, so a malformed
    // transcript line is passed over.
    auto row = provenance::Row::parse(text::utf8_lossy(line), nullptr, false);
    if (row.is_discarded() || !row.is_object() || !provenance::is_user_turn(row)) continue;
    const auto verdict = provenance::classify_text(provenance::turn_text(row), provenance::TextContext{});
    // A verdict with a word is not queued; it is only counted under that word.
    if (auto label = verdict.word()) {
      ++state.skipped[std::string(*label)];
      continue;
    }
    std::string id = turn_id_of(row, this_line, verdict.text);
    if (!seen.insert(id).second) continue;
    state.turns.push_back({std::move(id), provenance::turn_ts_epoch(row), verdict.text});
  }
  state.line_no = line_no;
}

// A missing ledger means nothing is acknowledged yet. Any other failure is an error, because
// taking the ledger as empty would bring acknowledged turns back into the queue.
Result<std::set<std::string>, std::string> acknowledged_ids(const fs::path& ledger) {
  std::set<std::string> acked;
  std::string bytes;
  const int fd = ::open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return acked;
    return Err("ack ledger " + ledger.string() + " unreadable: " + sys_error(errno));
  }
  const bool read = read_from(fd, 0, bytes);
  // Kept before close, which may change errno.
  const int saved = errno;
  ::close(fd);
  if (!read) return Err("ack ledger " + ledger.string() + " unreadable: " + sys_error(saved));
  auto lines = queue_lines(bytes);
  // What follows the last line feed is no line until more is written.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // One malformed line fails the whole read and is named by its number counted from 1. A line that
  // parses but has no string turn_id adds nothing.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string why;
    auto doc = json_text::parse(lines[i], &why);
    if (!doc)
      return Err("ack ledger " + ledger.string() + " line " + std::to_string(i + 1) + " malformed: " + why);
    if (!doc->is_object()) continue;
    if (auto id = doc->find("turn_id"); id != doc->end() && id->is_string()) acked.insert(id->get<std::string>());
  }
  return acked;
}

// The state is written whole by rename and never synced: a torn state reads as
// fresh and is rescanned, and a sync on every scan would cost the callers that
// ask often.
std::optional<std::string> save_state(const fs::path& path, const ScanState& state) {
  // Returns none on success and otherwise the reason, which read_queue passes on as a warning.
  if (!path.has_parent_path()) return "no parent directory for " + path.string();
  const fs::path dir = path.parent_path();
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  const std::string body = state.to_json();
  std::string name = path.filename().string();
  if (name.empty() || !text::valid_utf8(name)) name = "scan";
  // The temporary file lies in the same directory because rename cannot cross file systems, and
  // the process id keeps processes that scan at once from sharing it.
  const fs::path tmp = dir / ("." + name + ".tmp-" + std::to_string(::getpid()));
  // O_TRUNC clears a leftover with the same name, and O_NOFOLLOW refuses a symbolic link there.
  // The mode counts only on creation, hence the fchmod after it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot write " + tmp.string() + ": " + sys_error(errno);
  ::fchmod(fd, 0600);
  const int werr = atomic_file::write_all(fd, body);
  ::close(fd);
  if (werr != 0) {
    ::unlink(tmp.c_str());
    return "cannot write " + tmp.string() + ": " + sys_error(werr);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return "cannot rename into place: " + sys_error(e);
  }
  return std::nullopt;
}

// Whole seconds, cut towards zero: 12.9 gives 12. A time in the future gives 0, and so does a NaN,
// since the test is written as not greater than zero.
std::optional<std::int64_t> age_of(const std::optional<double>& ts, double now_s) {
  if (!ts) return std::nullopt;
  const double age = std::trunc(now_s - *ts);
  if (!(age > 0)) return 0;
  // This literal rounds to 2^63 as a double, one past the largest int64, so the cast below would
  // be undefined from here on.
  if (age >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(age);
}

}  // namespace

// Gives none on every failure, so callers cannot tell a missing file from an unreadable one;
// load_state and excerpt_of treat both alike.
std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  const bool ok = read_from(fd, 0, out);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// For session "s1" the state is "s1.scan.json" and the ledger "s1.jsonl", side by side. The
// session must have passed is_bare_id first, as it is put into the name unchanged.
fs::path state_path(const fs::path& capture_dir, const std::string& session) {
  return capture_dir / (session + ".scan.json");
}

fs::path ledger_path(const fs::path& capture_dir, const std::string& session) {
  return capture_dir / (session + ".jsonl");
}

std::string not_bare_error(const std::string& session) {
  return "session id " + text::debug_quoted(session) + " must be a bare id (no '/', '\\', '..')";
}

// Fails on a session id that is not bare, an unreadable transcript or a bad ledger. A state that
// cannot be saved only adds a warning and sets cursor_error, because the next call can scan the
// same lines again.
Result<QueueOutcome, std::string> read_queue(const std::string& session, const fs::path& transcript,
                                             const fs::path& capture_dir, double now_s) {
  if (!is_bare_id(session)) return Err(not_bare_error(session));
  auto unreadable = [&](int e) { return Err("transcript " + transcript.string() + " unreadable: " + sys_error(e)); };
  const int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  // Closes the transcript on every return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeadBytes)), '\0');
  // pread may return less than asked, so it is repeated until the head is full. If the file shrank
  // after fstat, the head is cut to what was read.
  for (std::size_t got = 0; got < head.size();) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) {
      head.resize(got);
      break;
    }
    got += static_cast<std::size_t>(n);
  }

  const fs::path state_file = state_path(capture_dir, session);
  ScanState state = load_state(state_file, transcript.string(), length, head);
  std::set<std::string> known;
  for (const auto& t : state.turns) known.insert(t.turn_id);

  std::string rest;
  if (!read_from(fd, state.offset, rest)) return unreadable(errno);
  // Only lines ended by a line feed are consumed. For "a\nb\nc" the last one is at 3: "a" and "b"
  // are scanned, the cursor moves on by 4, and "c" waits until its line is complete.
  const std::size_t last_nl = rest.rfind('\n');
  if (last_nl != std::string::npos) {
    scan_lines(std::string_view(rest).substr(0, last_nl), state, known);
    state.offset += last_nl + 1;
  }

  // Read before the state is saved: if this fails, the stored cursor has not moved and the next
  // call scans the same lines again.
  auto acked = acknowledged_ids(ledger_path(capture_dir, session));
  if (!acked) return Err(std::move(acked).error());
  // The saved state keeps only open turns. The cursor is already past the dropped ones, so they do
  // not return, and excerpt_of no longer finds them.
  state.turns = drop_acknowledged(std::move(state.turns), *acked);
  // The head read at open stands for the file: bytes past its length were not
  // scanned, and a cursor past 4096 digests the whole head.
  state.head_sha256 = head_digest(head, state.offset);

  QueueOutcome outcome;
  if (auto failed = save_state(state_file, state)) {
    outcome.cursor_error = state_file.string() + ": " + *failed;
    outcome.warnings.push_back("jiv-agents compaction operator-turns: scan cursor not saved at " +
                               state_file.string() + ": " + *failed);
  }
  outcome.turns = payload_turns(state.turns);
  outcome.depth = outcome.turns.size();
  outcome.skipped = state.skipped;
  if (!outcome.turns.empty()) {
    // New turns are added at the back, so the front one came first in the transcript.
    const auto& oldest = outcome.turns.front();
    outcome.oldest_turn_id = oldest.turn_id;
    outcome.oldest_excerpt = oldest.excerpt;
    outcome.oldest_age_s = age_of(oldest.ts_epoch, now_s);
  }
  return outcome;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto session = flag_value(args, "--session");
  const auto transcript = flag_value(args, "--transcript");
  const auto dir = flag_value(args, "--capture-dir");
  if (!session || !transcript || !dir) {
    err << "usage: compaction operator-turns --session <id> --transcript <path> --capture-dir <dir>\n";
    return 2;
  }
  if (!is_bare_id(*session)) {
    err << "compaction operator-turns: --session must be a bare id (no '/', '\\', '..'): " << *session << "\n";
    return 2;
  }
  auto outcome = read_queue(*session, *transcript, *dir, static_cast<double>(time_text::now_epoch_secs()));
  if (!outcome) {
    err << outcome.error() << "\n";
    return 1;
  }
  // Warnings go to the error stream and leave the exit code at 0, so standard output holds nothing
  // but the JSON.
  for (const auto& w : outcome->warnings) err << w << "\n";
  out << outcome->to_json() << "\n";
  return 0;
}

int run(std::span<const std::string> args) { return run(args, std_streams::out(), std_streams::err()); }

}  // namespace jiv::operator_turns
