/*
 * Turns the words after pr-heal into one mode and runs it. run_heal parses them and takes the
 * first mode that fits, so the order of its checks decides what wins when several flags are given.
 * The sweeps visit pull requests or roots one after another and fold the single results into one
 * exit status. A detached launch starts the program again without --detach; launcher and
 * background pass then meet through the pid file and the launch lock beside it, which the pass
 * takes before it removes its own record.
 */
#include "pr/heal/verb.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <system_error>
#include <unistd.h>

#include <fstream>
#include <ostream>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "evals/arm/self_exe.h"
#include "loops/pause/pause_state.h"
#include "os/file_lock/file_lock.h"
#include "pr/heal/apply.h"
#include "pr/heal/journal.h"
#include "pr/heal/run_one.h"
#include "pr/heal/signatures.h"
#include "pr/heal_pid/heal_pid.h"
#include "pr/heal_sweep/heal_sweep.h"
#include "pr/push/gh_api_pages.h"

extern char** environ;

namespace jiv::heal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a launcher waits for another launcher of the same journal directory
// to finish its check and start, so two launches never start two passes.
constexpr auto kLaunchLockWait = 30s;

// Reads up to the first NUL byte, which for a text file is the whole content; a file that cannot
// be opened gives an empty string.
std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

fs::path launch_lock(const fs::path& pid_file) { return pid_file.parent_path() / "pr-heal.launch.lock"; }

// After a pass: the pid file is removed when it still names this process.
// A launcher writes the file only after the child has started, under the launch
// lock; taking that lock first means a pass that ends at once still finds the
// file its launcher wrote, and no file outlives the pass it names.
void drop_own_pid_file(const std::string& events_file) {
  const auto file = heal_pid_file(events_file);
  std::error_code ec;
  std::optional<file_lock::FileLock> held;
  // Without the directory there is nothing to lock. A lock not obtained in time does not stop the
  // cleanup, since the pid comparison below still decides.
  if (fs::is_directory(file.parent_path(), ec))
    if (auto lock = file_lock::lock_exclusive(launch_lock(file), kLaunchLockWait)) held.emplace(std::move(*lock));
  std::ifstream probe(file);
  if (!probe) return;
  auto record = heal_pid::parse_record(read_small(file));
  // A foreground pass also comes through here, so a record naming another process must stay.
  if (record && record->pid == static_cast<std::uint32_t>(::getpid())) fs::remove(file, ec);
}

}  // namespace

// A listing that fails ends the sweep with status 4 before any report; an empty listing gives 0.
int run_all(const Args& a, Io io) {
  auto pages = pr_push::gh_api_pages(a.gh, a.cwd, "repos/{owner}/{repo}/pulls?state=open&per_page=100");
  if (!pages) {
    io.err << "pr-heal: " << text::visible_controls(pages.error()) << "\n";
    return 4;
  }
  int folded = 0;
  for (const auto& e : heal_sweep::open_pr_sweeps(*pages)) {
    io.out << "\u2500\u2500 PR " << e.number << "\n";
    // A pull request that fails does not end the sweep: its status is folded in and the next one
    // is still reported.
    folded = fold_status(folded, run_one(a, e.number, io).status);
  }
  return folded;
}

// With 480s left and three roots the first gets 160s; if it uses only 10s, the second gets 470s /
// 2 = 235s. The cast keeps the division signed, and the zero check avoids dividing by zero.
std::chrono::nanoseconds root_share(std::chrono::nanoseconds left, std::size_t roots_left) {
  if (roots_left == 0) return left;
  return left / static_cast<std::int64_t>(roots_left);
}

int run_roots_apply(const Args& a, bool dry_run, Io io) {
  const auto deadline = a.deadline.value_or(Clock::now() + 480s);
  int folded = 0;
  for (std::size_t i = 0; i < a.roots.size(); ++i) {
    const auto now = Clock::now();
    // Roots reached after the deadline are skipped and leave the folded status as it is.
    if (now >= deadline) continue;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    Args clone = a;
    clone.cwd = a.roots[i];
    // The share is worked out anew for each root, so time one root leaves unused passes to the
    // later ones.
    clone.deadline = now + root_share(left, a.roots.size() - i);
    folded = fold_status(folded, run_all_apply(clone, dry_run, io));
  }
  return folded;
}

Result<int, std::string> spawn_detached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A session of its own detaches the child from the launcher's terminal, so a hangup there does
  // not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> raw;
  // posix_spawn wants pointers to mutable characters, so they point into this copy, which must
  // outlive the call and not be resized.
  std::vector<std::string> copy = argv;
  for (auto& s : copy) raw.push_back(s.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  // raw[0] is used as a path, with no search of PATH. The error comes back as the return value,
  // not through errno.
  const int rc = ::posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err(std::error_code(rc, std::generic_category()).message());
  return static_cast<int>(pid);
}

// A child that still saw --detach would launch again instead of running the pass. The other words
// keep their order.
std::vector<std::string> detached_child_args(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (const auto& w : words)
    if (w != "--detach") out.push_back(w);
  return out;
}

int run_detached(const Args& a, std::span<const std::string> words, const std::string& exe, Io io) {
  const auto pause = loops_pause::dispatch_pause();
  if (pause.paused()) {
    std::string reason = "loops_paused";
    if (pause.kind == loops_pause::DispatchPause::Kind::FleetStop) reason = "fleet_stop";
    if (pause.kind == loops_pause::DispatchPause::Kind::FleetStopUnavailable) reason = "fleet_stop_unavailable";
    emit_arm_row(a.events_file, false, pause.detail(), reason, io.err);
    return 0;
  }
  const auto pid_file = heal_pid_file(a.events_file);
  std::error_code ec;
  // The lock file and the pid file both live in this directory, so it has to exist before the lock
  // is taken.
  fs::create_directories(pid_file.parent_path(), ec);
  // The check and the start happen under one lock, so a second launcher sees
  // the first one's pass as live instead of starting another.
  auto lock = file_lock::lock_exclusive(launch_lock(pid_file), kLaunchLockWait);
  if (!lock) {
    emit_arm_row(a.events_file, false, "another launch holds the lock: " + lock.error().message(), "in_flight", io.err);
    return 0;
  }
  if (auto live = heal_pid::live_pids(events_dir(a.events_file)); !live.empty()) {
    emit_arm_row(a.events_file, false, fmt::format("pid {} is still running the drive loop", live.front()), "in_flight",
                 io.err);
    return 0;
  }
  std::vector<std::string> argv = {exe, "pr-heal"};
  for (auto& w : detached_child_args(words)) argv.push_back(std::move(w));
  auto child = spawn_detached(argv);
  if (!child) {
    emit_arm_row(a.events_file, false, child.error(), "spawn_failed", io.err);
    return 0;
  }
  // The pid is known only after the start, so the record is written while the lock is still held;
  // a child that finishes early waits for that lock before it looks for the file.
  const std::string text = heal_pid::record_text(static_cast<std::uint32_t>(*child));
  std::ofstream f(pid_file, std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so a write error shows in the stream state only after this.
  f.close();
  if (!f) {
    // The child is already running, so the row still counts as acted even though no record names
    // it.
    emit_arm_row(a.events_file, true,
                 fmt::format("spawned pid {}; pid file write failed: {}", *child,
                             std::error_code(errno, std::generic_category()).message()),
                 std::nullopt, io.err);
  } else {
    emit_arm_row(a.events_file, true, fmt::format("spawned pid {}", *child), std::nullopt, io.err);
  }
  return 0;
}

int run_heal(std::span<const std::string> words, Io io) {
  auto parsed = parse_args(words);
  if (!parsed) {
    io.err << "pr-heal: " << text::visible_controls(parsed.error()) << "\n" << kUsage;
    return 4;
  }
  Args& a = *parsed;
  if (a.playbook) {
    io.out << playbook();
    return 0;
  }
  if (a.status) {
    io.out << status_line(a) << "\n";
    return 0;
  }
  if (a.detach) {
    // The raw words go along, not the parsed arguments, because the child parses them again.
    if (a.all && a.apply) return run_detached(a, words, evals_arm::self_exe(), io);
    io.err << "pr-heal: --detach rehearses nothing and reports nothing on its own; it belongs to --all --apply\n";
    return 4;
  }
  if (a.all && a.apply) {
    // One budget of 480s covers the whole pass, however many roots share it.
    a.deadline = Clock::now() + 480s;
    const int status = a.roots.size() >= 2 ? run_roots_apply(a, a.dry_run, io) : run_all_apply(a, a.dry_run, io);
    drop_own_pid_file(a.events_file);
    return status;
  }
  // The apply pass has returned by now, so --dry-run has nothing left to rehearse.
  if (a.dry_run) {
    io.err << "pr-heal: --dry-run rehearses the --all --apply drive loop; plain --all and the single-PR report are "
              "already dry\n";
    return 4;
  }
  if (a.all) return run_all(a, io);
  if (!a.pr) {
    io.err << "pr-heal: needs a PR number (or --all, or --playbook)\n";
    return 4;
  }
  auto one = run_one(a, *a.pr, io);
  // Without rerun keys nothing is journaled, so a plain report leaves no tick row.
  if (!one.rerun_keys.empty()) {
    TickFacts t;
    t.rerun_keys = one.rerun_keys;
    emit_tick_event(a, t, io.err);
  }
  return one.status;
}

int run_heal(std::span<const std::string> words) {
  return run_heal(words, Io{std_streams::out(), std_streams::err()});
}

}  // namespace jiv::heal
