/*
 * Reads questions from the index page on disk and decides when that page and the live listing are
 * fetched again. The loop asks next_kick_at when to wake and calls maybe_kick to start whatever is
 * due; results return through the senders. The index's last start and running mark are shared by
 * the whole process, whereas the live listing's are kept in each Desk. Both functions must apply
 * the same timing rules, or the loop would wake with nothing to start.
 */
#include "mux/questions/index.h"

#include <thread>

#include "base/text/text.h"
#include "mux/questions/internal/bounded_run.h"
#include "mux/questions/internal/process_state.h"
#include "mux/settings/companions.h"
#include "mux/view/view.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::client::questions {

namespace internal {

// Wall-clock time of the last index read, 0 before the first so that one is due at once. The
// background task never touches it, so unlike the running mark it is not atomic.
std::uint64_t& index_kicked_at_ms() {
  static std::uint64_t at = 0;
  return at;
}

std::atomic<bool>& index_inflight() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace internal

namespace {

constexpr std::string_view kMiddleDot = "\u00b7";

bool is_hex8(std::string_view s) {
  if (s.size() != 8) return false;
  // The cast matters: isxdigit is undefined for negative values, which bytes of non-ASCII text can
  // be.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> id_of(std::string_view note) {
  // The id is the 8 hex digits after the first "q" piece; later pieces are not searched.
  std::size_t at = 0;
  bool after_q = false;
  for (;;) {
    const std::size_t dash = note.find('-', at);
    const std::string_view piece = note.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at);
    // Tested before the mark is set, so it judges the piece after "q". "20250102-q-1a2b3c4d-title"
    // gives "q-1a2b3c4d", while "q-note-q-1a2b3c4d" gives none.
    if (after_q) return is_hex8(piece) ? std::optional("q-" + std::string(piece)) : std::nullopt;
    if (piece == "q") after_q = true;
    if (dash == std::string_view::npos) return std::nullopt;
    at = dash + 1;
  }
}

// Takes the date from the first eight characters: "20250102-q-..." gives "2025-01-02T00:00:00Z". A
// note that does not start with eight digits gets an empty date but is still listed.
std::string created_of(std::string_view note) {
  if (note.size() < 8) return "";
  for (std::size_t i = 0; i < 8; ++i)
    if (note[i] < '0' || note[i] > '9') return "";
  return std::string(note.substr(0, 4)) + "-" + std::string(note.substr(4, 2)) + "-" + std::string(note.substr(6, 2)) +
         "T00:00:00Z";
}

std::string kind_of(std::string_view rest) {
  const std::size_t dot = rest.find(kMiddleDot);
  if (dot == std::string_view::npos) return "question";
  // Skips the dot by its size because it takes two bytes in UTF-8. In "]] · pin · new" the segment
  // left is " pin ", which trims to "pin".
  std::string_view seg = rest.substr(dot + kMiddleDot.size());
  seg = seg.substr(0, seg.find(kMiddleDot));
  return text::trim(seg, text::Blanks::Unicode) == "pin" ? "pin" : "question";
}

}  // namespace

std::optional<QuestionsFold> parse_questions_index(std::string_view page) {
  QuestionsFold fold;
  bool done = false;
  std::size_t at = 0;
  while (at <= page.size()) {
    const std::size_t nl = page.find('\n', at);
    std::string_view line = page.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Moving one past the end stops the loop after a last line without a newline.
    at = nl == std::string_view::npos ? page.size() + 1 : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3) continue;
    if (line.starts_with("## ")) {
      // Holds for every line down to the next "## " heading, which sets it afresh.
      done = line.find("Done") != std::string_view::npos;
      continue;
    }
    if (!line.starts_with("- [[")) continue;
    const std::string_view rest = line.substr(4);
    const std::size_t close = rest.find("]]");
    if (close == std::string_view::npos) continue;
    const std::string_view link = rest.substr(0, close);
    const std::size_t bar = link.find('|');
    if (bar == std::string_view::npos) continue;
    const std::string_view note = link.substr(0, bar);
    auto id = id_of(note);
    if (!id) continue;
    QuestionItem q;
    q.id = std::move(*id);
    q.kind = kind_of(rest);
    q.title = std::string(text::trim(link.substr(bar + 1), text::Blanks::Unicode));
    q.created_at = created_of(note);
    q.state = done ? "answered" : "open";
    q.settled = done;
    q.ready = true;
    fold.items.push_back(std::move(q));
  }
  // A page without a single question line counts as unreadable, so nothing is sent and the index
  // slot keeps its earlier items.
  if (fold.items.empty()) return std::nullopt;
  return fold;
}

KickClock KickClock::now() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
  return {secs > 0 ? static_cast<std::uint64_t>(secs) * 1000 : 0, std::chrono::steady_clock::now()};
}

void index_read_task(const std::string& agents, const std::function<void(QuestionsFold)>& send) {
  // The destructor clears the running mark on every way out, and after send on the good one. An
  // early return that left it set would block index reads for the rest of the process.
  struct ClearLast {
    ~ClearLast() { internal::index_inflight().store(false); }
  } clear_last;
  const auto ran = needs_overlay::internal::run_bounded(agents, {"state", "path", "questions"}, kPathBound);
  if (!needs_overlay::internal::exited_zero(ran)) return;
  const std::string dir(text::trim(text::utf8_lossy(ran.out)));
  // An empty directory would turn the path below into a bare file name, looked up in the working
  // directory.
  if (dir.empty()) return;
  auto page = safe_read::read_regular(std::filesystem::path(dir) / "questions.md", safe_read::kConfigCap);
  if (!page) return;
  if (auto fold = parse_questions_index(text::utf8_lossy(*page))) send(std::move(*fold));
}

// Gives none while the panel has no width or both reads are running, as there is nothing to wake
// for.
std::optional<Instant> next_kick_at(const View& v, const Desk& d, KickClock clock) {
  if (v.panel_w() == 0) return std::nullopt;
  std::optional<Instant> at;
  const auto earliest = [&](Instant t) { at = at ? std::min(*at, t) : t; };
  if (!internal::index_inflight().load()) {
    const std::uint64_t due = internal::index_kicked_at_ms() + 10'000;
    // The wait is measured on the wall clock and added to the steady one, so both times compare.
    // Last read at 1,000,000 ms and now 1,004,000 gives 6 s; an overdue read gives 0 instead of
    // wrapping.
    earliest(clock.mono + std::chrono::milliseconds(due > clock.wall_ms ? due - clock.wall_ms : 0));
  }
  if (!d.needs_fetch_inflight) earliest(d.needs_started ? *d.needs_started + kKickSpacing : clock.mono);
  return at;
}

void maybe_kick(const View& v, Desk& d, const Senders& senders, KickClock clock) {
  if (v.panel_w() == 0) return;
  auto& kicked = internal::index_kicked_at_ms();
  // A wall clock set back behind the last read counts as no time passed, again to avoid wrapping.
  const std::uint64_t since = clock.wall_ms > kicked ? clock.wall_ms - kicked : 0;
  // The time test must come first: exchange sets the mark as it tests it, and setting it without
  // starting a task would leave nothing to clear it.
  if (since > 9'999 && !internal::index_inflight().exchange(true)) {
    kicked = clock.wall_ms;
    d.spawn([send = senders.index] {
      index_read_task(mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), send);
    });
  }
  // The index read is handled above because these returns would otherwise skip it.
  if (d.needs_fetch_inflight) return;
  if (d.needs_started && clock.mono - *d.needs_started < kKickSpacing) return;
  // Set before the task starts and cleared by apply_questions_fold when the result lands, so one
  // listing runs at a time.
  d.needs_fetch_inflight = true;
  d.needs_started = clock.mono;
  d.spawn([send = senders.needs] { send(needs_overlay::questions_now(needs_overlay::Programs::found().agents)); });
}

}  // namespace jiv::client::questions
