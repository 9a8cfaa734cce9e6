/*
 * Keeps two updates from running at once by going through the helper program's claim verbs, and
 * reads the update journal to learn how another process's update ended. acquire_update_claim
 * either gets the claim or turns the holder name in the helper's answer into a pid, polls that
 * process until it is gone, and takes the verdict from last_update_event. This relies on an update
 * journaling its outcome through journal_call before its process ends. The holder name is built
 * from the pid, so the claim must be released by the same process that acquired it.
 */
#include "install/doctor_update/claim.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "history/model_catalog/model_catalog.h"
#include "install/doctor_update/bounded_run.h"
#include "install/doctor_update/internal/common.h"
#include "install/doctor_update/paths.h"
#include "journal/event_store/query.h"
#include "mux/settings/companions.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::doctor_update {

using detail::kPrefix;
using detail::trimmed;

namespace {

constexpr uint64_t kClaimLimitSecs = 60;
constexpr uint64_t kJournalLimitSecs = 60;
constexpr std::size_t kJournalWindow = 1048576;
constexpr const char* kClaimKey = "update:jiv";

// Alive: the probe succeeded, or the process exists but is someone else's.
bool alive(const JoinWatch& watch, uint32_t pid) {
  const int e = watch.probe(pid);
  // Any other errno, ESRCH included, counts as gone.
  return e == 0 || e == EPERM;
}

}  // namespace

std::string agents_program() { return mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"); }

// holder_pid parses this form back, so the prefix must stay the same in both. If they differed, a
// second update would print the skip message instead of joining.
std::string update_holder() { return "jiv-update-pid" + std::to_string(::getpid()); }

std::optional<uint32_t> holder_pid(const std::string& holder) {
  const std::string prefix = "jiv-update-pid";
  if (holder.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(holder).substr(prefix.size());
  // One sign at most: "+77" gives 77, while "++77" fails in the digit loop.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays far from wrapping: 4294967295 passes and
    // 4294967296 returns nothing.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

JoinWatch JoinWatch::real() {
  JoinWatch w;
  w.probe = [](uint32_t pid) -> int {
    // kill() with pid 0 addresses the caller's own process group, and a value above INT32_MAX does
    // not fit a pid_t. Neither names a single process, so both are answered as gone without a
    // call.
    if (pid == 0 || pid > INT32_MAX) return ESRCH;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
      // An ended process its parent has not reaped yet still answers the probe.
      if (process_proof::process_state(pid) == 'Z') return ESRCH;
      return 0;
    }
    return errno;
  };
  w.start_time = [](uint32_t pid) { return process_proof::process_start_time(pid); };
  return w;
}

std::optional<int> acquire_update_claim(const std::optional<std::string>& revision, Streams io,
                                        const JoinWatch& watch) {
  auto run = run_bounded(agents_program(),
                         // The update's own process is the claim's durable pid: the claim verb
                         // refuses a holder without one outside a harness session, and it lets
                         // the claim lapse once this process is gone.
                         {"claim", "acquire", kClaimKey, "--holder", update_holder(), "--pid",
                          std::to_string(::getpid()), "--reason", "machine-global install guard (tool env + cargo bins)",
                          "--json"},
                         kClaimLimitSecs);
  // Exit 0 means the claim is ours and 1 that someone else holds it. Any other code, or a helper
  // that could not be run, ends the update here.
  if (!run || (run->code != 0 && run->code != 1)) {
    io.err << kPrefix
           << "the update:jiv claim file is corrupt or the helper failed; remove the claim lock and re-run.\n";
    return 1;
  }
  if (run->code == 0) return std::nullopt;
  const auto answer = json_text::parse(trimmed(run->out));
  // Stands when the answer does not parse or has no string holder. It carries no pid, so such an
  // answer ends in the skip message below with status 0.
  std::string holder = "another session";
  if (answer)
    if (auto named = json_text::str_member(*answer, "holder")) holder = *named;
  // Comes before any look at the holder: once the wanted revision is on the marker there is
  // nothing to wait for, even if the holder still runs. Without a revision this shortcut is off.
  if (revision && read_marker(installed_rev_file()) == *revision) {
    io.out << kPrefix << "revision " << *revision << " already landed by another session; nothing to do.\n";
    return 0;
  }
  const auto pid = holder_pid(holder);
  if (!pid) {
    io.out << kPrefix << "another session is updating jiv right now (claim held by " << holder
           << "); skipping. Re-run once it finishes.\n";
    return 0;
  }
  if (!alive(watch, *pid)) {
    io.err << kPrefix << "the update claim names pid " << *pid
           << ", which is gone; the stale claim frees on its TTL. Re-run then.\n";
    return 1;
  }
  // The start time seen now proves the later probes: a pid taken over by a new
  // process would otherwise keep this join waiting for an update long over.
  const auto started = watch.start_time(*pid);
  // Flushed so the line is visible before a wait that can last as long as watch.limit.
  io.out << kPrefix << "joining the running update (pid " << *pid << "); waiting for it to finish\n" << std::flush;
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + watch.limit;
  for (;;) {
    if (!alive(watch, *pid)) break;
    // A start time that cannot be read, at first or now, is no proof of a new process; the probe
    // alone then decides.
    if (started) {
      const auto now = watch.start_time(*pid);
      if (now && !process_proof::same_start_time(*started, *now)) break;
    }
    // Tested after the probe, so even a zero limit looks at the holder once more before giving up.
    if (std::chrono::steady_clock::now() >= deadline) {
      io.err << kPrefix << "the update (pid " << *pid << ") is still running after 30 minutes; stopped waiting\n";
      return 1;
    }
    watch.pause(std::chrono::seconds(1));
  }
  // Read only after the holder is gone, when its last event should be in place. A newest event of
  // jiv_update_started, for example, means it stopped midway and gives status 1.
  const auto event = last_update_event();
  std::string type;
  if (event)
    if (auto t = json_text::str_member(*event, "type")) type = *t;
  if (type == "jiv_update_installed") {
    io.out << kPrefix << "the update (pid " << *pid << ") installed; nothing left to do.\n";
    return 0;
  }
  io.err << kPrefix << "the update (pid " << *pid << ") ended without an install ("
         << (type.empty() ? "no journal row" : type) << "); re-run to retry.\n";
  return 1;
}

void release_update_claim(Streams io) {
  auto run = run_bounded(agents_program(), {"claim", "release", kClaimKey, "--holder", update_holder()}, kClaimLimitSecs);
  // Only a nonzero exit is reported; a helper that could not be run leaves no message.
  if (run && run->code != 0)
    io.err << kPrefix << "claim release exited " << run->code << ": " << trimmed(run->err) << "\n";
}

std::string journal_file() { return text::utf8_lossy((model_catalog::state_dir() / "events.jsonl").string()); }

void journal_call(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::optional<std::string>& mail_from) {
  // The type goes out in its short form, such as "started", while the readers below look for the
  // prefixed form, jiv_update_started.
  std::vector<std::string> args = {"update-journal", "--events", journal_file(), "--type", type};
  for (const auto& [name, value] : fields) {
    std::string flag = "--" + name;
    // Only the flag name is rewritten: new_rev becomes --new-rev, and the value is passed as it
    // is.
    for (char& c : flag)
      if (c == '_') c = '-';
    args.push_back(flag);
    args.push_back(value);
  }
  if (mail_from) {
    args.push_back("--mail-from");
    args.push_back(*mail_from);
  }
  (void)run_bounded(agents_program(), args, kJournalLimitSecs);
}

namespace {

// The newest update event the event store holds: the journal verb commits its
// events there, beside the journal file it is named, so a reader of the text
// file alone would never see an update end.
std::optional<nlohmann::ordered_json> stored_update_event() {
  event_store::EventQuery q;
  q.types = {"jiv_update_started", "jiv_update_built", "jiv_update_installed", "jiv_update_failed"};
  q.newest_first = true;
  q.limit = 1;
  auto rows = event_store::query_events(journal_file(), q);
  // A failed query and an empty store look the same to last_update_event, which then turns to the
  // journal text.
  if (!rows || rows->empty()) return std::nullopt;
  return json_text::parse(rows->front().line);
}

// The newest whole update event in the last MiB of the journal text.
std::optional<nlohmann::ordered_json> text_update_event() {
  auto tail = safe_read::read_regular_tail(journal_file(), kJournalWindow);
  if (!tail) return std::nullopt;
  const std::string window = text::utf8_lossy(*tail);
  size_t end = window.size();
  // Walks the lines from last to first. For "a\nb\n" the first pass sees the empty piece after the
  // final newline, the second "b", the third "a".
  for (;;) {
    // With end at 0, end - 1 would wrap and rfind would search the whole window again, so the loop
    // would not finish.
    const size_t nl = end == 0 ? std::string::npos : window.rfind('\n', end - 1);
    const size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(window.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The text match spares parsing unrelated lines. A matching line that does not parse, such as
    // one torn in writing or cut by the window's start, is passed over for an older one.
    if (line.find("jiv_update_") != std::string_view::npos)
      if (auto value = json_text::parse(line)) return value;
    if (begin == 0) break;
    end = begin - 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::ordered_json> last_update_event() {
  if (auto stored = stored_update_event()) return stored;
  return text_update_event();
}

}  // namespace jiv::doctor_update
