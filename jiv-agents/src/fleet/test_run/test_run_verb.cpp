/*
 * Runs one test command in its own session under a time budget, and lets a whole suite wait its
 * turn for a shared claim first. run_test_run parses the options, asks whether the fleet is
 * stopped, takes the claim unless a live owner is declared, asks again, then forks, polls the
 * child, ends its process group and only then releases the claim. acquire_suite_claim is the wait:
 * it queues in a lane, yields to more urgent lanes and changes lane as grants and waiting time
 * change. Both loops poll RECEIVED_SIGNAL between short sleeps, so an interrupt still passes
 * through the cleanup.
 */
#include "fleet/test_run/test_run_verb.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "claims/queue/claim_queue.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "fleet/incident/fleet_incident.h"
#include "fleet/test_run/cargo_admit.h"
#include "fleet/test_run/internal/shared.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/owner_lease/owner_lease.h"
#include "os/process_proof/process_proof.h"

namespace jiv::test_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The one claim that whole suites under the same claims root compete for; the queue lanes are
// derived from its path.
constexpr std::string_view kSuiteKey = "test:suite";

void say_verb(const std::string& line) {
  const std::string text = "jiv-agents test-run: " + line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// One leading "+" is dropped because from_chars does not accept it. The whole text must be digits
// and fit, so "30s", "++5" and an overflowing count all give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pid and clock together, so that a process which later gets the same pid still has an id of its
// own.
std::string run_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
  unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  std::string hex;
  // The body runs at least once, so a zero time gives "0" and not an empty text.
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<int>(v & 0xf)]);
    v >>= 4;
  } while (v != 0);
  return std::to_string(::getpid()) + "-" + hex;
}

// Holds the current second, so a second call may give another text. Acquire and release must name
// the same holder, which is why the run makes it once and passes it along.
std::string suite_holder() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return "test-run:" + std::to_string(::getpid()) + ":" + std::to_string(std::max<std::int64_t>(secs, 0));
}

claims::AcquireOpts suite_claim_opts(const std::optional<fs::path>& claims_root, std::uint64_t timeout_secs) {
  claims::AcquireOpts o;
  o.ttl_ms = suite_claim_ttl_ms(timeout_secs);
  o.reason = "test-run";
  // The claim names this process and not the test child, because this process lives through the
  // cleanup and does the release.
  o.pid = static_cast<std::int32_t>(::getpid());
  o.pid_provenance = "holder-process";
  o.root = claims_root;
  return o;
}

// The wait's reports: a line per lane and yield at most every 30 s, and the
// one-time word on why a whole suite waits.
struct WaitReporter {
  // This and claims_root are references, so a reporter must not outlive the arguments of the wait
  // that made it.
  const std::string& run_id;
  const std::optional<fs::path>& claims_root;
  std::uint64_t timeout_secs;
  // Stays fixed when the waiter changes lane; the loop also measures the move from lane 4 to lane
  // 3 from it.
  Clock::time_point started;
  WaitThrottle throttle;
  bool told_full = false;

  // None to go on waiting, else the exit code of a signal.
  std::optional<int> report(const std::optional<QueuePlace>& place, int lane, std::optional<int> yield,
                            const std::optional<fs::path>& grant_path) {
    // Built before the signal check because the interrupted event carries the same fields, so the
    // claim's state is read even on rounds that report nothing.
    auto fields = suite_wait_fields(claims_root, place, internal::whole_secs(started), lane, yield, grant_path);
    // Looked at before the throttle, so that an interrupt does not have to wait for the next
    // report. SIGTERM, 15, gives exit code 143.
    if (const int sig = RECEIVED_SIGNAL.load(); sig != 0) {
      fields.emplace_back("signal", std::to_string(sig));
      emit(run_id, "suite_wait_interrupted", fields);
      return 128 + sig;
    }
    if (!throttle.due(lane, yield, Clock::now())) return std::nullopt;
    emit(run_id, "suite_waiting", fields);
    if (lane == 4 && !told_full) {
      told_full = true;
      internal::say_line("test_run: this run selects a whole crate suite, so it waits while targeted runs are queued, for at most " +
          std::to_string(timeout_secs) + "s, then queues in arrival order. CI runs every suite on every PR.");
    }
    return std::nullopt;
  }
};

// Why the polling of the child ended. Exited also covers a child that was killed by a signal or
// stopped; Signalled means that this process received the signal.
enum class Outcome { Exited, TimedOut, Signalled, WaitFailed };

// Signal 0 delivers nothing and only asks whether the group can be signalled; the negative id
// addresses the group instead of one process.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// SIGTERM to the group, three seconds of grace, then SIGKILL; true when the group is gone.
bool terminate_group(pid_t pgid) {
  ::kill(-pgid, SIGTERM);
  // The grace is polled instead of slept through, so a group that is already gone costs no three
  // seconds.
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (true) {
    if (!group_alive(pgid)) return true;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A SIGKILL that cannot be sent is taken to mean that the last member left after the check
  // above.
  if (::kill(-pgid, SIGKILL) != 0) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return !group_alive(pgid);
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank text has to return here, since substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> captured(const std::string& program, std::vector<std::string> args) {
  bounded_cmd::Command c;
  c.program = program;
  c.args = std::move(args);
  // pgrep and ps end on their own; the bound only stops a wedged /proc read.
  auto out = bounded_cmd::output_with_timeout_result(std::move(c), 300);
  if (!out) return std::nullopt;
  return out->out;
}

}  // namespace

// Gives the options, or the error text to show. An empty command after "--" is accepted here and
// refused by run_test_run.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first "--" ends the options and all that follows is copied untouched, so a second one,
    // as in "-- cargo test -- --nocapture", reaches cargo.
    if (a == "--") {
      o.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return o;
    }
    if (a == "--timeout" || a == "--claims-root") {
      if (i + 1 >= args.size()) return a + " needs a value";
      // The next word is the value whatever it looks like, so "--timeout --" fails as a number
      // instead of ending the options.
      const std::string& v = args[++i];
      if (a == "--claims-root") {
        o.claims_root = fs::path(v);
        continue;
      }
      auto n = parse_u64(v);
      if (!n) return "--timeout: not a number: " + v;
      o.timeout_secs = *n;
      continue;
    }
    return "unrecognized argument before `--`: " + a;
  }
  return std::string("missing `--` argv separator");
}

// A grant counts only while its claim is live or suspect, its expiry lies ahead and its holder
// reads "worktree:" and a path. Anything else means that nobody has priority.
std::optional<PriorityGrant> priority_lane(const std::optional<fs::path>& claims_root) {
  auto [state, record] = claims::status("test:priority", claims_root);
  if (!record || (state != claims::ClaimState::Live && state != claims::ClaimState::Suspect)) return std::nullopt;
  const std::int64_t now = now_ms();
  // A record without an expiry grants nothing, so priority is always bounded in time.
  if (!record->expires_at || *record->expires_at <= std::max<std::int64_t>(now, 0)) return std::nullopt;
  constexpr std::string_view kPrefix = "worktree:";
  if (record->holder.size() < kPrefix.size() || record->holder.compare(0, kPrefix.size(), kPrefix) != 0)
    return std::nullopt;
  fs::path path = record->holder.substr(kPrefix.size());
  std::error_code ec;
  // Resolves links so that the path can be compared with a checkout by components; a path that
  // does not resolve is kept as written.
  if (auto canon = fs::canonical(path, ec); !ec) path = canon;
  return PriorityGrant{path, *record->expires_at};
}

// The checkout that holds the grant gets lane 0. Any other suite starts in lane 4 and moves to
// lane 3 once it has waited for its budget: with 1800 s, 1799 is still lane 4 and 1800 is lane 3.
// There it no longer yields to normal runs, so a steady flow of them cannot hold it back for good.
int suite_lane(const std::optional<fs::path>& checkout, const std::optional<PriorityGrant>& grant,
               std::uint64_t waited_secs, std::uint64_t timeout_secs) {
  if (checkout && grant && internal::same_path(grant->path, *checkout)) return 0;
  return waited_secs < timeout_secs ? 4 : 3;
}

// A "-" stands for a value the claim record lacks, so the holder keys are present in each report.
// Position, yield and priority appear only when there is one.
Fields suite_wait_fields(const std::optional<fs::path>& claims_root, const std::optional<QueuePlace>& place,
                         std::uint64_t waited_secs, int lane, std::optional<int> yielding_to,
                         const std::optional<fs::path>& grant_path) {
  auto [state, record] = claims::status(kSuiteKey, claims_root);
  Fields f;
  f.emplace_back("claim", std::string(kSuiteKey));
  f.emplace_back("holder", record ? record->holder : "-");
  f.emplace_back("pid", record && record->pid ? std::to_string(*record->pid) : "-");
  f.emplace_back("host", record && !record->host.empty() ? record->host : "-");
  f.emplace_back("holder_state", std::string(claims::state_name(state)));
  // Expiry and clock are in ms, hence the division; the figure turns negative once the lease has
  // run out by a second or more.
  f.emplace_back("holder_left_s",
                 record && record->expires_at ? std::to_string((*record->expires_at - now_ms()) / 1000) : "-");
  if (place) {
    f.emplace_back("position", std::to_string(place->position));
    f.emplace_back("queued", std::to_string(place->queued));
  }
  if (yielding_to) f.emplace_back("yielding_to", std::string(lanes()[static_cast<std::size_t>(*yielding_to)].label));
  f.emplace_back("lane", std::string(lanes()[static_cast<std::size_t>(lane)].label));
  if (grant_path) f.emplace_back("priority", grant_path->string());
  f.emplace_back("waited_s", std::to_string(waited_secs));
  return f;
}

bool WaitThrottle::due(int lane, std::optional<int> yielding_to, Clock::time_point now) {
  // Lane and yield form one key, so a change in either is reported at once and starts a new 30 s.
  const auto key = std::make_pair(lane, yielding_to);
  if (last_ == key && now - at_ < std::chrono::seconds(30)) return false;
  last_ = key;
  at_ = now;
  return true;
}

// Gives none once the claim is held, else the exit code: 128 plus the signal, or 2 for a claim
// error. timeout_secs does not end the wait, it only decides the lane and the lease. Each return
// goes through leave, so no ticket stays in the queue while the tests run.
std::optional<int> acquire_suite_claim(const std::string& run_id, const std::string& holder,
                                       const std::optional<fs::path>& claims_root,
                                       const std::optional<fs::path>& checkout, std::uint64_t timeout_secs) {
  WaitReporter reporter{run_id, claims_root, timeout_secs, Clock::now(), {}};
  const auto claim_path = claims::claim_path(kSuiteKey, claims_root);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Needs claim_path to hold a value. A ticket exists only when it does, so code that has a ticket
  // may call this without asking.
  const auto lane_dir = [&](int lane) {
    return claim_queue::lane_dir_for(*claim_path, lanes()[static_cast<std::size_t>(lane)].queue_dir);
  };
  auto grant = priority_lane(claims_root);
  int lane = suite_lane(checkout, grant, 0, timeout_secs);
  std::optional<claim_queue::QueueTicket> ticket;
  if (claim_path) {
    if (auto t = claim_queue::enter_as(lane_dir(lane), pid))
      ticket = *t;
    else
      internal::say_line("test_run: claim queue enter failed on " + lane_dir(lane).string() + ": " + t.error() +
          "; waiting unordered. remedy: check the directory's permissions or free disk space");
  }
  // Resets the ticket as well, so a call without one does nothing.
  const auto leave = [&] {
    if (ticket) claim_queue::leave(*ticket);
    ticket.reset();
  };
  const auto opts = suite_claim_opts(claims_root, timeout_secs);
  while (true) {
    // Read anew on each round, because a grant can appear, run out or pass to another worktree
    // during the wait.
    grant = priority_lane(claims_root);
    const std::optional<fs::path> grant_path = grant ? std::optional<fs::path>(grant->path) : std::nullopt;
    const int now_lane = suite_lane(checkout, grant, internal::whole_secs(reporter.started), timeout_secs);
    // The old ticket is given up before the new one is taken, so the waiter is never queued in two
    // lanes. If entering fails it goes on without a ticket.
    if (now_lane != lane) {
      leave();
      lane = now_lane;
      if (claim_path) {
        if (auto t = claim_queue::enter_as(lane_dir(lane), pid))
          ticket = *t;
        else
          internal::say_line("test_run: claim queue re-enter failed on " + lane_dir(lane).string() + ": " + t.error() +
              "; waiting unordered");
      }
    }
    std::optional<int> waited;  // set to report a wait: the yield lane, or -1 for none
    std::optional<QueuePlace> place;
    // Without a ticket there is no order to keep, so each round tries for the claim.
    bool try_now = !ticket;
    if (ticket) {
      auto pos = claim_queue::position(*ticket);
      // The place is lost when the ticket cannot be read. After queueing again the round starts
      // over, so that the new ticket's position is known before any try.
      if (!pos) {
        internal::say_line("test_run: claim queue ticket " + pos.error() + "; re-enqueueing at the back");
        const auto dir = ticket->dir.parent_path();
        ticket.reset();
        if (auto t = claim_queue::enter_as(lane_dir(lane), pid)) {
          ticket = *t;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          continue;
        } else {
          internal::say_line("test_run: claim queue re-enter failed on " + lane_dir(lane).string() + ": " + t.error() +
              "; waiting unordered");
          try_now = true;
        }
      } else {
        place = QueuePlace{pos->position, pos->queued};
        // Goes from the most urgent lane down and stops at the first with a live waiter, so that
        // is the lane the report names. A lane that cannot be scanned does not hold this waiter
        // back.
        for (int y : yields_to(lane)) {
          auto scan = claim_queue::scan(lane_dir(y), std::nullopt);
          if (scan && !scan->live.empty()) {
            waited = y;
            break;
          }
        }
        // Nobody more urgent is waiting, but others are ahead in this lane. Only position 0 may
        // try.
        if (!waited && pos->position > 0) waited = -1;
        if (!waited) try_now = true;
      }
    }
    if (try_now) {
      // The queue only orders the tries; the claim itself decides who runs. A try can still lose,
      // for instance while the present holder is running, and then the wait goes on.
      auto out = claims::acquire_with_session_witness(kSuiteKey, holder, opts, nullptr);
      if (out.acquired()) {
        leave();
        return std::nullopt;
      }
      if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&out.value)) {
        internal::say_line("jiv-agents test-run: claim error: " + e->message);
        leave();
        return 2;
      }
      waited = -1;
    }
    // waited is set on every path to this line: a round without a try was given a lane or -1
    // above, and a lost try sets -1.
    const std::optional<int> yield = *waited >= 0 ? std::optional<int>(*waited) : std::nullopt;
    if (auto code = reporter.report(ticket ? place : std::nullopt, lane, yield, grant_path)) {
      leave();
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// None lets the run go on. A stop refuses with 90, but only when its scope holds "tests"; a stop
// state that cannot be read refuses with 91 rather than being taken for all clear.
std::optional<int> fleet_refusal(const std::string& run_id,
                                 const std::optional<std::pair<std::string, std::string>>& extra) {
  const auto v = fleet_incident::verdict();
  Fields f;
  int code = 0;
  if (const auto* s = std::get_if<fleet_incident::Stopped>(&v)) {
    if (!s->record.holds_scope("tests")) return std::nullopt;
    f = {{"reason", "fleet-stop"}, {"generation", std::to_string(s->record.generation)}, {"incident", s->record.reason}};
    code = 90;
  } else if (const auto* u = std::get_if<fleet_incident::Unavailable>(&v)) {
    f = {{"reason", "fleet-stop-unavailable"}, {"detail", u->error}};
    code = 91;
  } else {
    return std::nullopt;
  }
  if (extra) f.push_back(*extra);
  emit(run_id, "suite_refused", f);
  return code;
}

// Lists what is left as "pid command". pgrep is asked by group and by session, since a process may
// change its group and still be in the session the child opened, and ps then adds the commands.
std::vector<std::string> leaked_members(int pgid) {
  std::vector<std::string> out;
  // An empty group returns before any helper process is started.
  if (::kill(-pgid, 0) != 0) return out;
  std::set<std::string> seen;
  for (const char* flag : {"-g", "-s"}) {
    auto listed = captured("pgrep", {flag, std::to_string(pgid)});
    if (!listed) continue;
    std::vector<std::string> pids;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);)
      if (auto p = trim(line); !p.empty()) pids.push_back(p);
    if (pids.empty()) continue;
    std::string joined;
    for (const auto& p : pids) joined += (joined.empty() ? "" : ",") + p;
    auto shown = captured("ps", {"-o", "pid=,command=", "-p", joined});
    if (!shown) continue;
    std::istringstream rows(*shown);
    for (std::string row; std::getline(rows, row);) {
      const std::string r = trim(row);
      // A row such as "4242 sleep 60" splits at its first blank into the pid and the command with
      // its arguments.
      const auto gap = r.find_first_of(" \t");
      if (gap == std::string::npos) continue;
      const std::string pid = r.substr(0, gap), command = trim(std::string_view(r).substr(gap));
      // A process found by both group and session is listed once.
      if (command.empty() || !seen.insert(pid).second) continue;
      out.push_back(pid + " " + command);
    }
  }
  return out;
}

// The exit code is the command's own unless something else decided it: 2 for bad arguments or a
// claim, spawn or wait failure, 90 or 91 for a fleet refusal, 124 for a timeout, 128 plus the
// signal for an interrupt, and 1 for a command that succeeded but left processes behind.
int run_test_run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "run-admit" || args[0] == "build-admit")) {
    ::signal(SIGINT, record_signal);
    ::signal(SIGTERM, record_signal);
    const auto door = parse_cargo_admit_args({args.begin() + 1, args.end()});
    if (const auto* err = std::get_if<std::string>(&door)) {
      std::fprintf(stderr, "jiv-agents test-run %s: %s\n", args[0].c_str(), err->c_str());
      return 2;
    }
    const auto& parsed = std::get<CargoAdmitArgs>(door);
    return args[0] == "run-admit" ? run_run_admit(parsed) : run_build_admit(parsed);
  }
  ::signal(SIGINT, record_signal);
  ::signal(SIGTERM, record_signal);
  auto parsed = parse_options(args);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    say_verb(*err);
    return 2;
  }
  const Options o = std::get<Options>(std::move(parsed));
  if (o.argv.empty()) {
    say_verb("empty argv after `--`");
    return 2;
  }
  const std::string id = run_id();
  // Asked before queueing, so that a stopped fleet refuses at once and not after a long wait.
  if (auto code = fleet_refusal(id, std::nullopt)) return *code;

  const std::string holder = suite_holder();
  const std::optional<fs::path> claims_root = o.claims_root ? o.claims_root : claims_root::global_claims_root();
  const auto admission_start = Clock::now();
  std::optional<fs::path> checkout;
  std::error_code ec;
  // Without a readable current directory there is no checkout, and the run cannot get the priority
  // lane.
  if (auto cwd = fs::current_path(ec); !ec) checkout = paths::worktree_repo_root(cwd);

  const bool whole = selects_whole_suite(o.argv);
  std::uint32_t owner_pid = static_cast<std::uint32_t>(::getpid());
  std::uint64_t owner_birth = process_proof::process_start_time(owner_pid).value_or(0);
  bool claim_held = false;
  const auto declared = declared_owner_from_env();
  // A pid can be reused, so the declared owner counts only if the process now under that pid has
  // the declared start time. Such a run takes no claim: if its owner already holds it, waiting
  // would mean waiting for its own ancestor.
  if (declared && process_proof::process_start_time(declared->pid) == std::optional<std::uint64_t>(declared->birth)) {
    owner_pid = declared->pid;
    owner_birth = declared->birth;
  } else if (whole) {
    if (auto code = acquire_suite_claim(id, holder, claims_root, checkout, o.timeout_secs)) return *code;
    claim_held = true;
    // A stop may have been declared during the wait. The claim has to be handed back here, since
    // this return skips the release at the end.
    if (auto code = fleet_refusal(id, std::make_pair(std::string("waited_s"), std::to_string(internal::whole_secs(admission_start))))) {
      (void)claims::release(kSuiteKey, holder, claims_root, std::nullopt);
      return *code;
    }
  }

  const auto run_start = Clock::now();
  // Cut to what the clock can still represent, because the option accepts counts up to the 64-bit
  // limit and adding such a budget to the start would overflow.
  const auto budget = std::chrono::seconds(std::min<std::uint64_t>(
      o.timeout_secs, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      Clock::time_point::max() - run_start)
                                                      .count())));
  const auto deadline = run_start + budget;
  const std::uint64_t queued_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(run_start - admission_start).count());

  // Everything the child needs is made before the fork, so the child only calls
  // async-signal-safe functions.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    // Inherited owner values are dropped so that the child sees each name once, with the values
    // added below. An inherited JIV_TEST_FULL is replaced only for a whole suite; a targeted run
    // passes it on.
    if (kv.starts_with("JIV_TEST_OWNER_PID=") || kv.starts_with("JIV_TEST_OWNER_BIRTH=") ||
        (whole && kv.starts_with("JIV_TEST_FULL=")))
      continue;
    env_strings.emplace_back(kv);
  }
  env_strings.push_back("JIV_TEST_OWNER_PID=" + std::to_string(owner_pid));
  env_strings.push_back("JIV_TEST_OWNER_BIRTH=" + std::to_string(owner_birth));
  if (whole) env_strings.push_back("JIV_TEST_FULL=1");
  // These point into env_strings and argv_copy, which must stay unchanged until the exec. Both
  // lists end in a null pointer, as exec requires.
  std::vector<char*> envp, argvp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = o.argv;
  for (auto& s : argv_copy) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  // Tells a failed exec from a started program: both ends close on exec, so success shows as end
  // of file and failure as an errno value.
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    emit(id, "suite_cleanup_failed", {{"stage", "spawn"}, {"error", std::strerror(errno)}});
    if (claim_held) (void)claims::release(kSuiteKey, holder, claims_root, std::nullopt);
    return 2;
  }
  const pid_t child = ::fork();
  // setsid makes the child the leader of a new session and a new group whose id is its pid, which
  // is what lets the parent signal every member through the negative pid.
  if (child == 0) {
    ::close(report_pipe[0]);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    (void)::setsid();
    ::execvpe(argvp[0], argvp.data(), envp.data());
    // Saved at once, since the next call may change errno.
    const int err = errno;
    [[maybe_unused]] auto n = ::write(report_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report_pipe[1]);
  int exec_err = 0;
  // Blocks until the exec has succeeded or failed. The parent's write end has to be closed by now,
  // or the end of file would never come.
  const bool started = child > 0 && ::read(report_pipe[0], &exec_err, sizeof exec_err) != sizeof exec_err;
  if (child < 0) exec_err = errno;
  ::close(report_pipe[0]);
  if (!started) {
    // The child exists but could not run the command, so it is collected here and does not stay a
    // zombie.
    if (child > 0) ::waitpid(child, nullptr, 0);
    emit(id, "suite_cleanup_failed", {{"stage", "spawn"}, {"error", std::strerror(exec_err)}});
    if (claim_held) (void)claims::release(kSuiteKey, holder, claims_root, std::nullopt);
    return 2;
  }
  emit(id, "suite_started",
       {{"pid", std::to_string(child)},
        {"birth", std::to_string(process_proof::process_start_time(static_cast<std::uint32_t>(child)).value_or(0))}});

  Outcome outcome = Outcome::Exited;
  int code = 0, sig = 0;
  std::string wait_error;
  bool reaped = false;
  std::vector<std::string> leaked;
  while (true) {
    int status = 0;
    // WNOHANG keeps the loop free to look at signals and the deadline, and WUNTRACED reports a
    // child that was stopped. The child is asked first, so one that has ended counts as exited
    // even if the deadline passed in the same round.
    const pid_t r = ::waitpid(child, &status, WNOHANG | WUNTRACED);
    if (r < 0) {
      if (errno == EINTR) continue;
      outcome = Outcome::WaitFailed;
      wait_error = std::strerror(errno);
      break;
    }
    if (r == child) {
      // An exit with 3 gives 3, a death by SIGKILL gives 137 and a stop gives 128.
      code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 128;
      // A stopped child still exists, so it is collected after the group has been killed.
      reaped = !WIFSTOPPED(status);
      break;
    }
    if (const int s = RECEIVED_SIGNAL.load(); s != 0) {
      outcome = Outcome::Signalled;
      sig = s;
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = Outcome::TimedOut;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Only here should the group be empty already; after a timeout or a signal its members are
  // expected to be running. The look has to come before terminate_group ends them.
  if (outcome == Outcome::Exited) {
    leaked = leaked_members(child);
    if (!leaked.empty()) {
      std::string first;
      // At most five commands are shown, while the count gives the full number.
      for (std::size_t i = 0; i < leaked.size() && i < 5; ++i) first += (i ? " | " : "") + leaked[i];
      emit(id, "suite_leaked", {{"count", std::to_string(leaked.size())}, {"commands", first}});
      say_verb("suite leaked " + std::to_string(leaked.size()) + " member(s) past the leader: " + first);
    }
  }
  // Runs for each outcome and before the release, so that the next suite is not let in while this
  // one's group is still being ended.
  const bool gone = terminate_group(child);
  if (!reaped) ::waitpid(child, nullptr, 0);
  emit(id, gone ? "suite_cleanup_complete" : "suite_cleanup_failed", {{"pid", std::to_string(child)}});
  if (claim_held) {
    (void)claims::release(kSuiteKey, holder, claims_root, std::nullopt);
    emit(id, "suite_released", {});
  }
  switch (outcome) {
    case Outcome::TimedOut:
      say_verb("TIMEOUT after " + std::to_string(o.timeout_secs) + "s running the argv (" + std::to_string(queued_secs) +
          "s queued for the test:suite claim before that); process group killed");
      say_verb("  narrow the target, or raise the budget: JIV_TEST_TIMEOUT_SECONDS=<secs> jiv doctor test ...");
      return 124;
    case Outcome::Signalled:
      say_verb("received signal " + std::to_string(sig) + "; process group killed");
      return 128 + sig;
    case Outcome::WaitFailed:
      say_verb("wait() failed: " + wait_error + "; process group killed");
      return 2;
    case Outcome::Exited:
      break;
  }
  // A failing code is kept because it says more than a leak does; only a success is turned into 1.
  if (code == 0 && (!gone || !leaked.empty())) return 1;
  return code;
}

}  // namespace jiv::test_run
