// Run mode: the regression tier run once within its budget, by the process the
// arm started and claimed for.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "evals/arm/evals_arm.h"
#include "journal/events/events.h"
#include "os/pty_child/pty_child.h"

namespace jiv::evals_arm {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// The reader task holds its own shared_ptr to this flag, so the flag stays alive for as long as
// either side can still touch it.
struct StderrDrain::Shared {
  std::atomic<bool> stop{false};
};

StderrDrain::StderrDrain(int fd) : shared_(std::make_shared<Shared>()) {
  // The task owns fd from here on and closes it when the loop ends, so the caller must not close
  // or read it again.
  bytes_ = std::async(std::launch::async, [fd, shared = shared_] {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The flag is loaded before the poll. Once it is seen, poll no longer waits and the loop
      // ends when nothing is ready, so bytes already in the pipe are still collected. Until then
      // the 100 ms wait bounds how long a stop can go unnoticed.
      const bool stopping = shared->stop.load();
      const int n = ::poll(&p, 1, stopping ? 0 : 100);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        if (stopping) break;
        continue;
      }
      if (n < 0) break;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Zero means end of file: every write end of the pipe has been closed.
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
  });
}

// After join has taken the result the future is no longer valid, so only a drain that was never
// joined is stopped and waited for here.
StderrDrain::~StderrDrain() {
  if (!bytes_.valid()) return;
  shared_->stop = true;
  bytes_.wait();
}

// Waits for end of file up to the given time, then asks the reader to stop and returns what it has
// gathered. The result can be taken once; a second call returns an empty string, and so does a
// reader that threw.
std::string StderrDrain::join(Steady::time_point until) {
  if (!bytes_.valid()) return {};
  if (bytes_.wait_until(until) != std::future_status::ready) shared_->stop = true;
  try {
    return bytes_.get();
  } catch (...) {
    return {};
  }
}

std::unique_ptr<StderrDrain> spawn_stderr_drain(int fd) { return std::make_unique<StderrDrain>(fd); }

// Picks out the regression rows that count for this run, where a missing or null variant is
// treated like "baseline". A line that does not parse, or lacks a usable tier or ts, is passed
// over without an error.
std::vector<Json> rows_since(const std::string& history_text, std::chrono::system_clock::time_point started) {
  std::vector<Json> rows;
  std::istringstream in(history_text);
  std::string line;
  while (std::getline(in, line)) {
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    auto tier = row->find("tier");
    if (tier == row->end() || !tier->is_string() || tier->get<std::string>() != "regression") continue;
    auto variant = row->find("variant");
    if (variant != row->end() && !variant->is_null() &&
        !(variant->is_string() && variant->get<std::string>() == "baseline"))
      continue;
    auto ts = row->find("ts");
    if (ts == row->end() || !ts->is_string()) continue;
    auto at = time_text::parse_rfc3339(ts->get<std::string>());
    // The bound is inclusive: with a start of 10:00:00, a row stamped 10:00:00 is kept and one
    // stamped 09:59:59 is dropped.
    if (!at || *at < started) continue;
    rows.push_back(std::move(*row));
  }
  return rows;
}

namespace {

// The last line of a child's stderr: decoded with replacement, trimmed, the
// text after its last line break, its first 200 characters.
std::string last_stderr_line(const std::string& bytes) {
  const std::string text = text::utf8_lossy(bytes);
  const std::string_view trimmed = text::trim(text, text::Blanks::Unicode);
  const auto nl = trimmed.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
  return std::string(text::first_code_points(last, 200));
}

// A history that cannot be opened or read gives an empty string, which run_mode then reports as
// "no_rows".
std::string read_history(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return in.bad() ? std::string() : s.str();
}

}  // namespace

// The return value is 0 on every path, so the outcome is told by the receipt and the journal, not
// by the exit code.
int run_mode(const Opts& o, std::ostream& out) {
  const auto started = time_text::parse_rfc3339(o.started.value_or(""));
  if (!started) {
    receipt(out, false, "started_invalid", "--started must be RFC3339");
    return 0;
  }
  const auto root = claims_root_of(o);
  const std::string holder = std::to_string(::getpid());
  const auto begin = Steady::now();
  // The budget is bounded by the argument check, so the deadline always fits.
  const auto deadline = begin + std::chrono::seconds(static_cast<std::int64_t>(o.run_timeout_s));

  int pipe_fds[2];
  Result<pid_t, pty_child::OsError> spawned = Err(pty_child::OsError{});
  // Close-on-exec keeps the write end out of unrelated children; a copy held by one of them would
  // delay end of file on the pipe.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    spawned = Err(pty_child::os_error(errno));
  } else {
    pty_child::Command cmd;
    cmd.program = o.jiv_bin;
    cmd.args = {"doctor", "evals", "run", "--tier", "regression", "-y"};
    {
      std::lock_guard lock(pty_child::fork_lock());
      spawned = pty_child::spawn_detached_to(cmd, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // This process has just dropped its write end, without which the drain would never see end of
    // file. The read end is closed here only on failure; otherwise the drain takes it over.
    if (!spawned) ::close(pipe_fds[0]);
  }
  if (!spawned) {
    journal_stale(o, false, false, "error", fmt::format("could not spawn {}: {}", o.jiv_bin, spawned.error().text), 0);
    (void)claims::release(kClaimKey, holder, root, std::nullopt);
    receipt(out, false, "run_failed", "could not spawn: " + spawned.error().text);
    return 0;
  }
  const pid_t pid = *spawned;
  auto drain = spawn_stderr_drain(pipe_fds[0]);

  // Stays empty only when the loop ends at the deadline, which is how a timeout is told apart from
  // an exit below.
  std::optional<int> code;
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      // A child ended by a signal has no exit code and is recorded as -1, so it takes the error
      // branch.
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The child can no longer be waited for, so its pid may name another
      // process by now: it is never signalled after this.
      reaped = true;
      code = -1;
      break;
    }
    // Checked after waitpid, so a child that has already finished is taken as finished even when
    // the deadline has passed.
    if (Steady::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double duration = std::chrono::duration<double>(Steady::now() - begin).count();
  const bool timed_out = !code;
  if (timed_out && !reaped) {
    // Not yet reaped, so the pid and its group are still this child's.
    ::kill(-pid, SIGKILL);
    // Blocks until the killed child is collected, so it does not remain as a zombie; an
    // interrupted wait is repeated.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // After an ordinary exit, a descendant may still hold stderr open, so the drain gets the rest of
  // the budget to reach end of file. After a timeout it is told to stop at once.
  const std::string err_bytes = drain->join(timed_out ? Steady::now() : deadline);

  // An empty status means success; each failure branch fills it, and the test after the release
  // relies on that.
  std::string status, detail;
  std::size_t task_count = 0, pass = 0;
  if (timed_out) {
    status = "timeout";
    detail = fmt::format("killed at the {}s run budget", o.run_timeout_s);
  } else if (*code != 0) {
    status = "error";
    detail = fmt::format("exit {}: {}", *code, last_stderr_line(err_bytes));
  } else {
    // Exit code 0 is not enough: the run must also have left rows dated from its start.
    const auto rows = rows_since(read_history(o.history), *started);
    if (rows.empty()) {
      status = "no_rows";
      detail = "run exited 0 but appended no history rows";
    } else {
      // A set, so several rows for one task_id add one to task_count.
      std::set<std::string> tasks;
      for (const auto& row : rows) {
        auto task = row.find("task_id");
        if (task != row.end() && task->is_string()) tasks.insert(task->get<std::string>());
        auto p = row.find("pass");
        if (p != row.end() && p->is_boolean() && p->get<bool>()) ++pass;
      }
      task_count = tasks.size();
    }
  }
  (void)claims::release(kClaimKey, holder, root, std::nullopt);
  if (!status.empty()) {
    journal_stale(o, false, false, status, detail, 0);
    receipt(out, false, status, detail);
    return 0;
  }
  const ArmSummary summary = parse_summary(o.summary_json);
  Json data = Json::object();
  data["task_count"] = task_count;
  data["pass"] = pass;
  // Rounded to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
  data["duration_s"] = std::round(duration * 1000.0) / 1000.0;
  data["age_days_before"] = summary.age_days ? Json(*summary.age_days) : Json(nullptr);
  data["window_days"] = o.schedule_days;
  (void)events::EventEmitter(fs::path(o.events), "daemon").emit("evals_scheduled_run", data);
  receipt(out, true, std::nullopt, fmt::format("{} task(s), {}/{} pass, {:.0f}s", task_count, pass, task_count, duration));
  return 0;
}

}  // namespace jiv::evals_arm
