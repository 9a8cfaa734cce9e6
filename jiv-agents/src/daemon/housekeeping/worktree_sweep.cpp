/*
 * Decides whether a sweep is due, takes the repositories one after another and journals one event
 * for each. The stamp file is the only state carried between sweeps: it is read first and
 * rewritten once the list is done. For each repository `decide` comes before `run`, and a failed
 * decision skips the run. The rest of the code turns the command's summary line into counts, where
 * a required count that cannot be read makes the whole summary unreadable.
 */
#include "daemon/housekeeping/worktree_sweep.h"

#include <limits>

#include "base/text/text.h"
#include "daemon/context/context.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::daemon::worktree_sweep {

namespace fs = std::filesystem;

namespace {

// The lines are views into `text`, which must outlive them. A "\r" is dropped only before a "\n",
// so one at the very end of the text stays.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Cuts an error text to its first line for the event: "boom\r\nsecond" gives "boom". Without a
// newline the whole text is returned.
std::string first_line(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Words split at Unicode white space (the ASCII blanks and the common wide ones).
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // The clear puts `cur` back into a known state after the move.
    cur.clear();
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      flush();
      ++i;
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    std::string_view rest = s.substr(i);
    // The number of bytes the white-space character takes in UTF-8; 0 means this byte belongs to a
    // word.
    size_t skip = 0;
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) skip = 2;
    else if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE3\x80\x80") || rest.starts_with("\xE2\x81\x9F"))
      skip = 3;
    else if (rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80) {
      // The third byte picks the character: 0x80 to 0x8A are U+2000 to U+200A, 0xA8 and 0xA9 are
      // U+2028 and U+2029, and 0xAF is U+202F.
      unsigned char t = static_cast<unsigned char>(rest[2]);
      if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) skip = 3;
    }
    if (skip) {
      flush();
      i += skip;
      continue;
    }
    // Copying byte by byte keeps longer characters whole, because in valid UTF-8 their later bytes
    // match neither an ASCII blank nor the start of a wide one.
    cur.push_back(s[i++]);
  }
  flush();
  return out;
}

std::optional<uint64_t> count_word(const std::string& w) { return text::parse_decimal<uint64_t>(w); }

// Reads the word just before the first `needle`. In "Summary: 2 would archive" the text before "
// would archive" is "Summary: 2", whose last word is "2". A word that is not a number gives none.
std::optional<uint64_t> count_before(std::string_view line, std::string_view needle) {
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto ws = words(line.substr(0, at));
  if (ws.empty()) return std::nullopt;
  return count_word(ws.back());
}

// The mirror case: for "enumerated 8 judged 8" and the needle "enumerated " it reads the first
// word after it, "8".
std::optional<uint64_t> count_after(std::string_view line, std::string_view needle) {
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto ws = words(line.substr(at + needle.size()));
  if (ws.empty()) return std::nullopt;
  return count_word(ws.front());
}

// A stamp that cannot be read or is not a number gives none, which the sweep treats as never
// having run. White space around the number is allowed, and so is a sign.
std::optional<int64_t> read_stamp(const fs::path& path) {
  auto body = safe_read::read_regular(path, safe_read::kSmallRecordCap);
  if (!body) return std::nullopt;
  return text::parse_decimal<int64_t>(text::trim(*body), text::DecimalForm{.plus = true, .minus = true});
}

// Subtraction can overflow upwards only when `b` is negative and downwards only when it is not, so
// the sign of `b` picks the limit. With the lowest possible stamp the result is the largest value,
// and the sweep is due.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

const char* mode_name(bool apply) { return apply ? "apply-orders" : "report-only"; }

// Keeps the field in the event as null when there is no code, so it is not left out.
Json code_or_null(const std::optional<int32_t>& c) { return c ? Json(*c) : Json(nullptr); }

}  // namespace

fs::path stamp_path(const fs::path& agents_home) { return agents_home / "worktree-sweep.stamp"; }

std::optional<WorktreeSweepCounts> parse_worktree_sweep(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    // Only leading white space is passed over; the first "Summary:" line decides alone.
    size_t first = line.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos || !line.substr(first).starts_with("Summary:")) continue;
    WorktreeSweepCounts c;
    auto eligible = count_before(line, " would archive");
    // Apply runs say "archived" where reports say "would archive". The fallback is also taken when
    // the first form has no number: "some would archive, 3 archived" gives 3.
    if (!eligible) eligible = count_before(line, " archived");
    auto kept = count_before(line, " kept (");
    auto dirty = count_before(line, " dirty");
    // These three counts are required. The two below may be missing or unreadable without spoiling
    // the summary.
    if (!eligible || !kept || !dirty) return std::nullopt;
    c.eligible = *eligible;
    c.kept = *kept;
    c.dirty = *dirty;
    c.enumerated = count_after(line, "enumerated ");
    c.judged = count_after(line, "judged ");
    return c;
  }
  return std::nullopt;
}

// Failures in single repositories do not stop the sweep or hold back the stamp, so a failed
// repository waits a full period for its next turn. An empty list rewrites the stamp as well.
uint64_t worktree_sweep(const fs::path& agents_home, const Emitter& emitter, int64_t now,
                        const std::vector<std::string>& repos, const Decide& decide, const Run& run) {
  const fs::path stamp = stamp_path(agents_home);
  auto last = read_stamp(stamp);
  const int64_t elapsed = last ? saturating_sub(now, *last) : now;
  // A stamp in the future gives a negative elapsed time, so the sweep stays off and the stamp is
  // left as it is. An age of exactly 21600 is due.
  if (elapsed < kPeriodSecs) return 0;

  uint64_t summaries = 0;
  for (const auto& repo : repos) {
    auto decision = decide(repo);
    if (auto* err = std::get_if<SweepDecisionError>(&decision)) {
      Json data = Json::object();
      data["repo"] = repo;
      data["error"] = "unreadable-orders";
      data["exit_code"] = code_or_null(err->exit_code);
      // A child's error text may hold any bytes, while JSON text must be valid UTF-8.
      data["stderr"] = text::utf8_lossy(first_line(err->message));
      emitter.emit("worktree_sweep", data);
      continue;
    }
    const bool apply = std::get<bool>(decision);
    SweepRunOutput out = run(repo, apply);
    std::optional<WorktreeSweepCounts> counts;
    // A summary counts only with exit code 0; after another code or none, even a well-formed line
    // is journaled as unreadable.
    if (out.exit_code == 0) counts = parse_worktree_sweep(out.stdout_text);
    Json data = Json::object();
    data["repo"] = repo;
    if (counts) {
      data["eligible"] = counts->eligible;
      data["kept"] = counts->kept;
      data["dirty"] = counts->dirty;
      data["mode"] = mode_name(apply);
      if (counts->enumerated) data["enumerated"] = *counts->enumerated;
      if (counts->judged) data["judged"] = *counts->judged;
      ++summaries;
    } else {
      data["mode"] = mode_name(apply);
      data["error"] = "unreadable-summary";
      data["exit_code"] = code_or_null(out.exit_code);
      data["stderr"] = text::utf8_lossy(first_line(out.stderr_text));
    }
    emitter.emit("worktree_sweep", data);
  }
  // The stamp holds the start of this sweep, not its end; a failed write only means
  // the next tick sweeps again.
  (void)atomic_file::write_file_atomic(stamp, std::to_string(now));
  return summaries;
}

}  // namespace jiv::daemon::worktree_sweep
