/*
 * Starts a child, waits for it against a deadline and an output cap, and kills its process group
 * on the way out. Reads go from bounded_read to wait_bounded, and what fails becomes a GhReadError
 * whose label, kind and detail later give the shown sentence, the diagnostic line and the guess at
 * what was waited on. The gh probe is split in two: start_probe takes its answer from the spawn
 * alone, and settle then parks the running child or waits for it. Parked children sit in a
 * thread-local list, so a PendingProbes scope and the settling must share a thread, which is why
 * EarlyProbe spawns on its own thread but settles on its caller's. The closing functions read
 * stored journal events and work out the jiv program name and the global journal's path.
 */
#include "loopcheck/reads/bounded_run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "loopcheck/reads/read_bounds.h"
#include "os/bounded_spawn/bounded_spawn.h"
#include "os/env/env.h"

namespace jiv::loopcheck::bounded_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStderrTail = 2000;
// The cut counts bytes and may land inside a UTF-8 character, so text meant for display goes
// through lossy_text after the cut, not before it.
std::string tail_of(const std::string& s) { return s.size() > kStderrTail ? s.substr(s.size() - kStderrTail) : s; }

// One decimal is kept, so 300 ms reads "0.3".
std::string seconds_text(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
  return buf;
}

// The search is case-sensitive, which is why waited_on lists some phrases in two spellings.
bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

std::string_view kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::Other: return "Other";
  }
  return "Other";
}

// ENOENT is the one value that maps to NotFound, and start_probe depends on that: it stops
// retrying on NotFound and looks for the file instead.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EINTR: return ErrorKind::Interrupted;
    default: return ErrorKind::Other;
  }
}

std::string_view kind_word(GhReadError::Kind k) {
  switch (k) {
    case GhReadError::Kind::failed: return "failed";
    case GhReadError::Kind::unrunnable: return "unrunnable";
    case GhReadError::Kind::timeout: return "timeout";
    case GhReadError::Kind::budget_refused: return "budget_refused";
  }
  return "failed";
}

// These braces fill the members in declaration order (label, detail, elapsed, kind,
// spawn_error_kind), so reordering the struct means changing each factory too. The factories leave
// elapsed empty; wait_bounded sets it itself for a time-out.
GhReadError GhReadError::failed(std::string label, std::string detail) {
  return {std::move(label), std::move(detail), std::nullopt, Kind::failed, std::nullopt};
}
GhReadError GhReadError::parse_failed(std::string label) { return failed(std::move(label), ""); }
GhReadError GhReadError::unrunnable_spawn(std::string label, ErrorKind k, std::string detail) {
  return {std::move(label), std::move(detail), std::nullopt, Kind::unrunnable, k};
}
GhReadError GhReadError::unrunnable(std::string label) {
  return {std::move(label), "wait failed", std::nullopt, Kind::unrunnable, std::nullopt};
}

std::string GhReadError::render() const {
  switch (kind) {
    case Kind::failed: return "gh read '" + label + "' failed; retrying next fire. " + detail;
    case Kind::unrunnable: return "external read '" + label + "' could not run; retrying next fire. " + detail;
    case Kind::timeout:
      return "external read '" + label + "' timed out after " + seconds_text(elapsed.value_or(std::chrono::nanoseconds(0))) +
             "s and was killed; retrying next fire";
    case Kind::budget_refused:
      return "external read '" + label + "' was not run: the fire budget was spent before the read";
  }
  return {};
}

// The budget text is looked for first and wins over the kind, so an unrunnable read with "gh
// budget: locked" gives "budget_lock". After that the kind picks the word list: "HTTP 403" in a
// failed read gives "github", but the same text in a timed-out read gives "unknown".
std::string_view GhReadError::waited_on() const {
  if (detail.find("gh budget:") != std::string::npos) return "budget_lock";
  switch (kind) {
    case Kind::timeout:
      return contains_any(detail, {"Could not resolve", "Unable to resolve", "connection refused", "Connection refused",
                                   "connection reset", "Connection reset", "getaddrinfo", "i/o timeout",
                                   "request timeout", "TLS", "SSL"})
                 ? "network"
                 : "unknown";
    case Kind::failed:
      return contains_any(detail, {"HTTP 403", "HTTP 429", "secondary rate limit", "rate limit"}) ? "github" : "unknown";
    default: return "unknown";
  }
}

std::string lossy_text(std::string_view bytes) { return text::utf8_lossy(bytes); }

namespace {

// Waits for a started child until it exits or `timeout` from `t0` passes; its
// whole process group goes with it either way.
Result<BoundedOutput, GhReadError> wait_bounded(bounded_spawn::Child& child, const std::string& label,
                                                std::chrono::nanoseconds timeout, Clock::time_point t0) {
  // The deadline counts from t0, not from this call. A probe parked for 4 s of its 5 s has 1 s
  // left when its scope ends, not another 5.
  const auto end = bounded_spawn::wait_until(child, t0 + timeout);
  if (end == bounded_spawn::WaitEnd::over_cap) {
    bounded_spawn::kill_process_group(child);
    return tl::make_unexpected(GhReadError::failed(
        label, "output larger than the " + std::to_string(kOutputCap) + " bytes a read may capture"));
  }
  if (end == bounded_spawn::WaitEnd::deadline) {
    // Taken before the kill, so the reported time leaves out what the killing costs.
    const auto elapsed = Clock::now() - t0;
    bounded_spawn::kill_process_group(child);
    return tl::make_unexpected(GhReadError{label, lossy_text(tail_of(child.err())),
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                           GhReadError::Kind::timeout, std::nullopt});
  }
  // With the cap and the deadline handled above, the child has exited, and the dereference relies
  // on its status being there.
  const int status = *child.try_wait();
  // What the child left running in its group goes with it; the pipes are not
  // waited on, so a descendant that keeps one open cannot hold the read.
  if (child.pid() > 0) ::kill(-child.pid(), SIGKILL);
  // The cap is asked about again because a child may write too much and exit before the wait
  // notices; without this its output would count as a good read.
  if (child.over_cap())
    return tl::make_unexpected(GhReadError::failed(
        label, "output larger than the " + std::to_string(kOutputCap) + " bytes a read may capture"));
  // Both streams are handed over as raw bytes, so a caller that shows them or compares them as
  // text has to convert them first.
  return BoundedOutput{status, child.out(), tail_of(child.err())};
}

// A probe child whose answer was given when it started.
struct Pending {
  bounded_spawn::Child child;
  std::string label;
  std::chrono::nanoseconds timeout;
  // The time-out is measured from here, however long the child stays parked.
  Clock::time_point started;
};

// Depth counts the open PendingProbes scopes of one thread, and children holds what was started
// inside them.
struct PendingScope {
  int depth = 0;
  std::vector<Pending> children;
};

// Being per thread, the list needs no lock, but a scope on one thread has no effect on a probe
// settled on another.
thread_local PendingScope g_pending;

}  // namespace

PendingProbes::PendingProbes() { ++g_pending.depth; }

PendingProbes::~PendingProbes() {
  // An inner scope leaves its children for the outermost one to wait for.
  if (--g_pending.depth > 0) return;
  // The list is emptied before the waiting starts, and the results are dropped because the probes
  // were answered long before. The waits run one after another, yet each deadline counts from its
  // own start, so two probes started together need about 5 s at worst, not 10.
  for (auto& p : std::exchange(g_pending.children, {})) (void)wait_bounded(p.child, p.label, p.timeout, p.started);
}

Result<BoundedOutput, GhReadError> bounded_read(const std::string& program, const std::vector<std::string>& args,
                                                const fs::path& cwd, std::string_view label_view,
                                                std::chrono::nanoseconds timeout) {
  std::string label(label_view);
  // The limit includes 1 ms because stopgate_read_timeout reports a spent budget as 1 ms, not as
  // 0.
  if (timeout <= std::chrono::milliseconds(1))
    return tl::make_unexpected(GhReadError{label, "", std::nullopt, GhReadError::Kind::budget_refused, std::nullopt});
  auto started = bounded_spawn::spawn_bounded(program, args, cwd);
  if (!started) {
    ErrorKind k = kind_of_errno(started.error().os_error);
    return tl::make_unexpected(
        GhReadError::unrunnable_spawn(label, k, "spawn failed (" + std::string(kind_name(k)) + ")"));
  }
  bounded_spawn::Child child = std::move(*started);
  child.set_output_cap(kOutputCap);
  // The clock starts after the spawn, so a slow start does not eat into the child's time.
  return wait_bounded(child, label, timeout, Clock::now());
}

std::string bounded_read_diagnostic(std::string_view reader, const GhReadError& e) {
  return "loop-check: " + std::string(reader) + ": external read '" + e.label + "' outcome=" +
         std::string(kind_word(e.kind)) + " elapsed_s=" + (e.elapsed ? seconds_text(*e.elapsed) : std::string("-")) +
         " stderr_tail=" + text::debug_quoted(e.detail);
}

// The line goes out in a single fwrite, newline included, so that output from another thread does
// not land in the middle of it.
void log_bounded_read_error(std::string_view reader, const GhReadError& e) {
  std::string line = bounded_read_diagnostic(reader, e);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<BoundedOutput> git_bounded(const std::string& git, const std::vector<std::string>& args,
                                         const fs::path& cwd) {
  // Only the subcommand names the read, so "rev-parse HEAD" is logged as "git rev-parse".
  std::string label = "git " + (args.empty() ? std::string("?") : args[0]);
  auto r = bounded_read(git, args, cwd, label, read_bounds::stopgate_read_timeout());
  // A non-zero exit also comes back here, so callers must look at status themselves.
  if (r) return std::move(*r);
  log_bounded_read_error("git", r.error());
  return std::nullopt;
}

std::string_view GhProbeOutcome::word() const {
  switch (kind) {
    case Kind::found: return "found";
    case Kind::absent: return "absent";
    case Kind::spawn_trouble: return "spawn_trouble";
  }
  return "found";
}

// The error field holds a mere filler for found and absent, so it is shown for spawn_trouble
// alone.
std::string GhProbeOutcome::detail_str() const {
  return kind == Kind::spawn_trouble ? std::string(kind_name(error)) : std::string();
}

// A probe's answer and, when gh started, its child, still running (outside the
// unnamed namespace, since the early probe's state holds one).
struct StartedProbe {
  // The outcome is final as soon as this is built; nothing the child does later changes it.
  GhProbeOutcome outcome;
  std::optional<bounded_spawn::Child> child;
  Clock::time_point started;
};

namespace {

// A fixed limit of the probe's own, not taken from the fire's budget.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr const char* kProbeLabel = "gh_version_probe";

GhProbeOutcome absent_or_unstartable(const std::string& gh);

StartedProbe start_probe(const std::string& gh, const fs::path& cwd) {
  using K = GhProbeOutcome::Kind;
  auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  // A failure other than NotFound may pass, so the spawn is tried up to three times with a 5 ms
  // nap after each; the third failure is reported as spawn_trouble with its error.
  for (int attempt = 1;; ++attempt) {
    // Whatever a started gh then answers, or if it hangs, it was found.
    auto started = bounded_spawn::spawn_bounded(gh, {"--version"}, cwd);
    if (started) {
      started->set_output_cap(kOutputCap);
      StartedProbe p{{K::found, ErrorKind::Other}, std::nullopt, Clock::now()};
      p.child.emplace(std::move(*started));
      return p;
    }
    auto k = kind_of_errno(started.error().os_error);
    // A retry would not help here, but the error is ambiguous: the system gives it for a missing
    // program and also for a script whose interpreter is missing. The file lookup after the loop
    // tells the two apart.
    if (k == ErrorKind::NotFound) break;
    nap();
    if (attempt == 3) return {{K::spawn_trouble, k}, std::nullopt, {}};
  }
  return {absent_or_unstartable(gh), std::nullopt, {}};
}

// The started child goes to this thread's pending probes, or is waited for now.
GhProbeOutcome settle(StartedProbe p) {
  if (p.child) {
    // The depth read is that of the calling thread. Parking moves the child into the list, which
    // from then on owns it.
    if (g_pending.depth > 0)
      g_pending.children.push_back({std::move(*p.child), kProbeLabel, kProbeTimeout, p.started});
    else
      (void)wait_bounded(*p.child, kProbeLabel, kProbeTimeout, p.started);
  }
  return p.outcome;
}

GhProbeOutcome absent_or_unstartable(const std::string& gh) {
  using K = GhProbeOutcome::Kind;
  if (!text::valid_utf8(gh)) return {K::absent, ErrorKind::Other};
  struct stat st {};
  // A name with a slash is a path and skips the PATH search. lstat does not follow links, so a
  // link to nothing counts as present but unstartable, not as absent.
  if (gh.find('/') != std::string::npos)
    return ::lstat(gh.c_str(), &st) == 0 ? GhProbeOutcome{K::spawn_trouble, ErrorKind::NotFound}
                                         : GhProbeOutcome{K::absent, ErrorKind::Other};
  auto path = env::var("PATH");
  if (!path) return {K::absent, ErrorKind::Other};
  std::string_view dirs(*path);
  while (true) {
    auto colon = dirs.find(':');
    // Without a further colon substr takes the whole rest, so the last directory is tried before
    // the loop ends. An empty entry leaves the bare name, which means the current directory.
    fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / gh;
    // A regular file is required, so a directory that happens to have the program's name does not
    // count as a find.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {K::spawn_trouble, ErrorKind::NotFound};
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {K::absent, ErrorKind::Other};
}

}  // namespace

GhProbeOutcome probe_gh_bin(const std::string& gh, const fs::path& cwd) { return settle(start_probe(gh, cwd)); }

// The thread writes probe and the owner reads it only after joining, so the join is all the
// synchronisation there is.
struct EarlyProbe::State {
  std::optional<StartedProbe> probe;
  std::thread thread;
};

EarlyProbe::EarlyProbe(const std::string& gh, const fs::path& cwd) : state_(std::make_unique<State>()) {
  State* st = state_.get();
  // The name and directory are copied into the thread, since the caller's strings may be gone
  // before it runs. The raw state pointer holds because the destructor joins before state_ is
  // released.
  st->thread = std::thread([st, gh, cwd] { st->probe.emplace(start_probe(gh, cwd)); });
}

GhProbeOutcome EarlyProbe::outcome() {
  if (state_->thread.joinable()) state_->thread.join();
  // Settling happens here, on the asking thread, so that this thread's PendingProbes scope takes
  // the child.
  auto out = settle(std::move(*state_->probe));
  // Emptied so that the destructor does not kill a child that has been handed on; it also means
  // that there is nothing left for a second call.
  state_->probe.reset();
  return out;
}

EarlyProbe::~EarlyProbe() {
  // A joinable std::thread must not be destroyed. The join waits for the spawn attempts, not for
  // gh to finish.
  if (state_->thread.joinable()) state_->thread.join();
  // An answer nobody asked for: its gh goes at once, with its group.
  if (state_->probe && state_->probe->child) bounded_spawn::kill_process_group(*state_->probe->child);
}

}  // namespace jiv::loopcheck::bounded_run

namespace jiv::loopcheck {

Result<std::vector<std::pair<std::string, std::string>>, std::string> stored_event_lines(
    const std::filesystem::path& journal, const std::vector<std::string>& types,
    const std::optional<std::string>& session_id, bool import) {
  // A failed import ends the read, so a caller does not take old rows for the current journal.
  if (import) {
    auto imported = event_store::import_all(journal);
    if (!imported) return tl::make_unexpected(imported.error().message());
  }
  auto q = event_store::EventQuery::of_types(types);
  q.session_id = session_id;
  auto rows = event_store::query_events(journal, q, event_store::ThenWrite::yes);
  if (!rows) return tl::make_unexpected(rows.error().message());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.emplace_back(std::move(r.type), std::move(r.line));
  return out;
}

std::string loopcheck_jiv_bin() {
  if (auto v = env::var("JIV_LOOPCHECK_JIV_BIN")) return text::utf8_lossy(*v);
  return "jiv";
}

std::optional<std::filesystem::path> default_global_events_path() {
  // The state root decides, as it does for every other store: a run with its
  // own JIV_STATE_DIR journals there, never into the user's home.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be read, "." stands in for it. A relative state root is passed
  // over in favour of the home, since its meaning would shift with the working directory.
  if (auto root = agents_config::state_dir(ec ? std::filesystem::path(".") : cwd); root && root->is_absolute())
    return *root / "events.jsonl";
  auto home = paths::user_home();
  if (!home) return std::nullopt;
  return *home / ".jiv" / "events.jsonl";
}

}  // namespace jiv::loopcheck
