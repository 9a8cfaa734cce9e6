/*
 * Keeps the state of each run as a chain of JSON lines in a journal that runs may share. The state
 * is not stored anywhere else: replay folds a run's records from open to its latest state,
 * checking every step against next_state. fold_run_state only reads, while append_transition takes
 * the lock, replays, checks the new event, trims an unfinished tail and then writes one record.
 * The order matters, because the record's "from" must be the state left by the last record of that
 * run.
 */
#include "session/lifecycle/run_state.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::run_state {

namespace fs = std::filesystem;

namespace {

// Each table is indexed by the enum value, so its order must match the enum in the header. The
// words go into the journal, so changing one makes existing records unreadable to replay; the
// names appear only in messages.
constexpr std::array<std::string_view, 6> kStateWords = {"open", "working", "delegating", "sealing", "closed", "aborted"};
constexpr std::array<std::string_view, 6> kStateNames = {"Open", "Working", "Delegating", "Sealing", "Closed", "Aborted"};
constexpr std::array<std::string_view, 9> kEventWords = {
    "dispatch_classified", "prepare_handoff", "successor_proven", "successor_unproven", "terminal_decided",
    "finalize_done",       "cancel",          "abort",            "release_claim"};
constexpr std::array<std::string_view, 9> kEventNames = {
    "DispatchClassified", "PrepareHandoff", "SuccessorProven", "SuccessorUnproven", "TerminalDecided",
    "FinalizeDone",       "Cancel",         "Abort",           "ReleaseClaim"};

// A run log is small; this cap only keeps a runaway file from being read whole.
constexpr size_t kLogCap = size_t{256} << 20;
// Two fires of one session may overlap; the later one waits its turn instead of
// losing its transition.
constexpr std::chrono::milliseconds kLockWait{2000};

// Also used when the directory, the lock, the truncation or the write fails, so this kind covers
// any trouble with the file itself.
RunStateError unreadable(const fs::path& p, std::string_view why) {
  return {RunStateError::Kind::unreadable, "run log " + p.string() + " unreadable: " + std::string(why)};
}

RunStateError invalid(RunState s, RunEvent e) {
  return {RunStateError::Kind::invalid_transition,
          "invalid transition " + std::string(display_of(s)) + " + " + std::string(display_of(e)), s, e};
}

// Replays the complete lines of `text`; a last line without its newline is a
// record still being written and is left out.
Result<RunState, RunStateError> replay(const fs::path& path, std::string_view text, std::string_view run_id) {
  // The journal has no starting record; a run without records is open.
  RunState cur = RunState::open;
  size_t line_no = 0;
  while (true) {
    auto nl = text.find('\n');
    // With "A\nB" the first pass handles A, and the second finds no newline in B and ends the
    // loop.
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // Counts the lines of other runs too, so the number in a message is the line's place in the
    // file.
    ++line_no;
    auto malformed = [&](std::string_view why) {
      return RunStateError{RunStateError::Kind::malformed, "run log " + path.string() + " line " +
                                                               std::to_string(line_no) + " is malformed: " +
                                                               std::string(why)};
    };
    auto broken = [&](const std::string& detail) {
      return RunStateError{RunStateError::Kind::broken_chain, "run log " + path.string() + " line " +
                                                                  std::to_string(line_no) +
                                                                  " violates the transition chain: " + detail};
    };
    // With exceptions turned off, a parse failure gives a discarded value. A blank line ends up
    // here as well and is malformed.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return tl::make_unexpected(malformed("not a JSON object"));
    auto str = [&](const char* k) -> std::optional<std::string> {
      auto it = j.find(k);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = str("run_id");
    auto from_w = str("from"), ev_w = str("event"), to_w = str("to");
    if (!id || !from_w || !ev_w || !to_w) return tl::make_unexpected(malformed("missing field"));
    auto from = state_from_word(*from_w), to = state_from_word(*to_w);
    auto ev = event_from_word(*ev_w);
    if (!from || !to) return tl::make_unexpected(malformed("unknown state word"));
    if (!ev) return tl::make_unexpected(malformed("unknown event word"));
    // Skipped only after its fields and words were checked, so a malformed line of another run
    // still stops this replay. The chain checks below apply to the requested run alone.
    if (*id != run_id) continue;
    // A record must start where the previous one of the same run ended; a lost or repeated record
    // usually shows up here.
    if (*from != cur)
      return tl::make_unexpected(broken("record starts at " + std::string(display_of(*from)) + ", fold is at " +
                                        std::string(display_of(cur))));
    auto next = next_state(cur, *ev);
    if (!next) return tl::make_unexpected(invalid(cur, *ev));
    // The stored end state is compared with the computed one, so a record cannot claim a state
    // that the machine would not reach.
    if (*to != *next)
      return tl::make_unexpected(broken("record ends at " + std::string(display_of(*to)) + ", expected " +
                                        std::string(display_of(*next))));
    cur = *to;
  }
  return cur;
}

}  // namespace

std::string_view word_of(RunState s) { return kStateWords[static_cast<size_t>(s)]; }
std::string_view display_of(RunState s) { return kStateNames[static_cast<size_t>(s)]; }
std::string_view word_of(RunEvent e) { return kEventWords[static_cast<size_t>(e)]; }
std::string_view display_of(RunEvent e) { return kEventNames[static_cast<size_t>(e)]; }

std::optional<RunState> state_from_word(std::string_view w) {
  for (size_t i = 0; i < kStateWords.size(); ++i)
    if (kStateWords[i] == w) return static_cast<RunState>(i);
  return std::nullopt;
}

std::optional<RunEvent> event_from_word(std::string_view w) {
  for (size_t i = 0; i < kEventWords.size(); ++i)
    if (kEventWords[i] == w) return static_cast<RunEvent>(i);
  return std::nullopt;
}

// Closed and aborted accept nothing, and release_claim is refused in every state. Cancel and abort
// are tested before the per-state rules, so they lead to aborted from any of the four remaining
// states.
std::optional<RunState> next_state(RunState from, RunEvent e) {
  using S = RunState;
  using E = RunEvent;
  if (from == S::closed || from == S::aborted || e == E::release_claim) return std::nullopt;
  if (e == E::cancel || e == E::abort) return S::aborted;
  switch (from) {
    case S::open:
      if (e == E::dispatch_classified) return S::working;
      break;
    case S::working:
      // Dispatching again while working is allowed and still writes a record, from working to
      // working.
      if (e == E::dispatch_classified) return S::working;
      if (e == E::prepare_handoff) return S::delegating;
      if (e == E::terminal_decided) return S::sealing;
      break;
    case S::delegating:
      if (e == E::successor_proven) return S::closed;
      if (e == E::successor_unproven) return S::working;
      break;
    case S::sealing:
      if (e == E::finalize_done) return S::closed;
      break;
    default:
      break;
  }
  return std::nullopt;
}

Result<RunState, RunStateError> fold_run_state(const fs::path& path, std::string_view run_id) {
  auto text = safe_read::read_regular(path, kLogCap);
  // Only a missing file means open; any other read failure is returned as an error.
  if (!text && text.error().kind == safe_read::ReadError::Kind::missing) return RunState::open;
  if (!text) return tl::make_unexpected(unreadable(path, text.error().reason));
  return replay(path, *text, run_id);
}

Result<RunState, RunStateError> append_transition(const fs::path& path, std::string_view run_id, RunEvent event) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tl::make_unexpected(unreadable(path.parent_path(), ec.message()));
  }
  // Taken before the read, so that the state checked below is still the latest when the record is
  // written. Otherwise two writers could both start from the same state and break the chain.
  auto lock = file_lock::lock_exclusive(path, kLockWait);
  if (!lock) return tl::make_unexpected(unreadable(path, lock.error().message()));
  auto text = safe_read::read_regular(path, kLogCap);
  if (!text) return tl::make_unexpected(unreadable(path, text.error().reason));
  auto state = replay(path, *text, run_id);
  if (!state) return tl::make_unexpected(state.error());
  auto next = next_state(*state, event);
  // A refused event returns before the file is trimmed or written.
  if (!next) return tl::make_unexpected(invalid(*state, event));
  // A writer killed mid-record leaves an unterminated line; it was never a
  // record, and keeping it would corrupt the line this append adds.
  if (!text->empty() && text->back() != '\n') {
    // For "abc\nxy" the last newline is at 3, so the file is cut to 4 bytes. Without any newline
    // the whole content is one unfinished record and the size becomes 0.
    auto keep = text->rfind('\n');
    off_t size = keep == std::string::npos ? 0 : static_cast<off_t>(keep + 1);
    if (::ftruncate(lock->fd(), size) != 0) return tl::make_unexpected(unreadable(path, std::strerror(errno)));
  }
  // The ordered type keeps the fields in the order they are set here; plain nlohmann::json would
  // sort them by key.
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  rec["run_id"] = std::string(run_id);
  rec["from"] = std::string(word_of(*state));
  rec["event"] = std::string(word_of(event));
  rec["to"] = std::string(word_of(*next));
  std::string line;
  try {
    // Indent -1 keeps the record on one line, and newlines inside strings are escaped, so a record
    // never spans two lines. Invalid UTF-8 is replaced instead of throwing.
    line = rec.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return tl::make_unexpected(RunStateError{RunStateError::Kind::broken_chain,
                                             "run log " + path.string() +
                                                 " line 0 violates the transition chain: " + e.what()});
  }
  line.push_back('\n');
  auto fd = safe_read::open_regular_append(path, 0600);
  if (!fd) return tl::make_unexpected(unreadable(path, fd.error().reason));
  // Record and newline go in one append, so no reader or later writer sees half.
  int err = atomic_file::write_all(*fd, line);
  ::close(*fd);
  // If the write stopped partway, the tail has no newline: replay ignores it and the next append
  // cuts it off.
  if (err != 0) return tl::make_unexpected(unreadable(path, std::strerror(err)));
  return *next;
}

}  // namespace jiv::run_state
