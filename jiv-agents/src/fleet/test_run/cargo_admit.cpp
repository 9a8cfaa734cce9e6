/*
 * Decides whether a cargo may run or compile now and answers with an exit code: 0 to go on,
 * otherwise a code such as 86 for a refusal or 2 for a claim error. Both entry points apply the
 * refusals of policy, then ask for a run slot; the build door goes on to ask for a build slot.
 * Waiting happens in one shared queue loop, which calls a try or a poll in each round. A build
 * slot holder may take the run slot of a cargo parked at the build door, and that cargo then
 * starts over.
 */
#include "fleet/test_run/cargo_admit.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_settings.h"
#include "fleet/cargo_orphans/cargo_orphans.h"
#include "fleet/incident/fleet_incident.h"
#include "fleet/test_run/build_wait.h"
#include "fleet/test_run/internal/shared.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/machine/machine.h"
#include "os/safe_read/safe_read.h"

namespace jiv::test_run {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using internal::canonical_or_given;
using internal::say_line;

namespace {

// Lane numbers index lanes(). This one is for a cargo with no grant and no special class; lanes 0
// to 2 go ahead of it.
constexpr int kNormal = 3;

void install_door_handlers() {
  ::signal(SIGINT, record_signal);
  ::signal(SIGTERM, record_signal);
}

bool granted_priority(const fs::path& checkout) {
  const auto grant = priority_lane(std::nullopt);
  return grant && internal::same_path(grant->path, checkout);
}

std::optional<double> one_minute_load() {
  const auto avg = machine::read_loadavg();
  return avg ? std::optional<double>(avg->load_1m) : std::nullopt;
}

// The ancestors of `pid` read from the kernel, nearest first, at most 64.
std::vector<std::uint32_t> kernel_ancestors(std::uint32_t pid) {
  // The starting pid is not in the result, and pid 1 can be the last entry: 500 under 40 under 1
  // gives {40, 1}. An unreadable stat ends the chain with what was found so far, and the step
  // bound ends the walk even if parents read at different moments form a cycle.
  std::vector<std::uint32_t> out;
  std::uint32_t at = pid;
  for (int step = 0; step < 64 && at >= 2; ++step) {
    const auto st = census::read_stat(at);
    if (!st || st->ppid < 1) break;
    at = st->ppid;
    out.push_back(at);
  }
  return out;
}

claims::AcquireOpts slot_opts(std::uint32_t cargo_pid, const fs::path& checkout, std::string reason,
                              std::optional<nlohmann::ordered_json> metadata) {
  claims::AcquireOpts o;
  o.reason = std::move(reason);
  o.metadata = std::move(metadata);
  o.pid = static_cast<std::int32_t>(cargo_pid);
  o.events_root = checkout;
  return o;
}

// What a try or a poll decided for one round.
struct Step {
  enum class Kind { Wait, Go, Exit } kind = Kind::Wait;
  int code = 0;
};

Step from_poll(const PollAnswer& a) {
  switch (a.kind) {
    case PollAnswer::Kind::Wait: return {};
    case PollAnswer::Kind::Admit: return {Step::Kind::Go, 0};
    case PollAnswer::Kind::Exit: return {Step::Kind::Exit, a.code};
  }
  return {};
}

// Built anew for each pass of the queue loop, though wait refers to the one CargoWait of the whole
// stay. place is empty when there is no usable ticket, and yield is the first lane found with live
// tickets that this lane gives way to.
struct Round {
  CargoWait& wait;
  std::optional<QueuePlace> place;
  int lane = kNormal;
  std::optional<int> yield;
};

using TryFn = std::function<Step(Round&)>;
using PollFn = std::function<Step(Round&)>;

// The admission queue both doors wait in; none to go on, else the exit code.
std::optional<int> admission_queue(std::uint32_t cargo_pid, const fs::path& checkout, const std::string& queue_key,
                                   std::size_t position_limit, const TryFn& try_once, const PollFn& poll) {
  // Only the first position_limit tickets may try; with a limit of 3 these are positions 0, 1 and
  // 2, and later ones only poll. A cargo that could not get a ticket still tries each round, so a
  // broken queue directory costs the order but does not block admission.
  CargoWait wait(cargo_pid, checkout);
  const auto lock = claims::claim_path(queue_key, std::nullopt);
  const auto me = static_cast<std::uint32_t>(::getpid());
  // lock may be empty, so call this only after enter has checked it or while a ticket exists,
  // which implies that the check passed.
  const auto lane_dir = [&](int lane) {
    return claim_queue::lane_dir_for(*lock, lanes()[static_cast<std::size_t>(lane)].queue_dir);
  };
  std::optional<claim_queue::QueueTicket> ticket;
  int lane = cargo_lane(checkout);
  const auto enter = [&](std::string_view failure) {
    if (!lock) return;
    auto t = claim_queue::enter_as(lane_dir(lane), me);
    if (t)
      ticket = *t;
    else
      say_line("test_run: claim queue " + std::string(failure) + " failed on " + lane_dir(lane).string() + ": " + t.error() +
          (failure == "enter" ? "; waiting unordered. remedy: check the directory's permissions or free disk space"
                              : "; waiting unordered"));
  };
  // Both exits of the loop pass through here. The build door goes on to a second queue in the same
  // process, so a ticket left over from the first would still belong to a live process and keep
  // its place. The marker is removed only if this wait wrote it.
  const auto finish = [&](std::optional<int> code) {
    if (ticket) {
      std::error_code ec;
      fs::remove_all(ticket->dir, ec);
    }
    if (wait.marker_written() && wait.marker_path()) {
      std::error_code ec;
      fs::remove(*wait.marker_path(), ec);
    }
    return code;
  };
  enter("enter");
  while (true) {
    // A priority grant can be given or end during the wait, so the lane is computed again each
    // round. The old ticket is removed before entering the new lane, or this process would stand
    // in two lanes at once.
    if (const int now_lane = cargo_lane(checkout); now_lane != lane) {
      if (ticket) {
        std::error_code ec;
        fs::remove_all(ticket->dir, ec);
        ticket.reset();
      }
      lane = now_lane;
      enter("re-enter");
    }
    Round round{wait, std::nullopt, lane, std::nullopt};
    bool try_now = true;
    if (ticket) {
      auto pos = claim_queue::position(*ticket);
      if (!pos) {
        say_line("test_run: claim queue ticket " + pos.error() + "; re-enqueueing at the back");
        ticket.reset();
        // The first attempt after a lost ticket is silent and restarts the round after a pause. If
        // it fails, enter tries once more and reports a failure, and this round goes on to try the
        // slots without a place.
        if (auto t = claim_queue::enter_as(lane_dir(lane), me)) {
          ticket = *t;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          continue;
        }
        enter("re-enter");
      } else {
        round.place = QueuePlace{pos->position, pos->queued};
        for (int y : yields_to(lane)) {
          auto scan = claim_queue::scan(lane_dir(y), std::nullopt);
          if (scan && !scan->live.empty()) {
            round.yield = y;
            break;
          }
        }
        if (round.yield || pos->position >= position_limit) try_now = false;
      }
    }
    const Step step = try_now ? try_once(round) : poll(round);
    if (step.kind == Step::Kind::Go) return finish(std::nullopt);
    if (step.kind == Step::Kind::Exit) return finish(step.code);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// True when `since_ms` and the probe show the marker's process is the one that wrote it.
bool parked_at_build_door(const fs::path& marker, std::uint32_t holder_pid) {
  // Any doubt answers false, which leaves the other cargo's run slot alone: unreadable text, a
  // cargo_pid other than the holder's, or no worktree string. The worktree text is the key from
  // which live_waiter forms the marker path in the same directory.
  const auto text = safe_read::read_regular(marker, 1 << 20);
  if (!text) return false;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto cargo = j.find("cargo_pid");
  if (cargo == j.end() || !cargo->is_number_integer() || cargo->get<std::int64_t>() != holder_pid) return false;
  const auto dir = marker.parent_path();
  const auto key = j.find("worktree");
  if (key == j.end() || !key->is_string()) return false;
  // The marker's own liveness rule, which also removes a stale one.
  return live_waiter(dir, key->get<std::string>()).has_value();
}

}  // namespace

std::variant<CargoAdmitArgs, std::string> parse_cargo_admit_args(const std::vector<std::string>& args) {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> worktree;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 == args.size()) return flag + " needs a value";
    const std::string& value = args[i + 1];
    if (flag == "--cargo-pid") {
      pid = text::parse_decimal<std::uint32_t>(value);
      if (!pid) return "--cargo-pid: not a pid: " + value;
    } else if (flag == "--worktree") {
      worktree = value;
    } else {
      return "unrecognized argument: " + flag;
    }
  }
  if (!pid) return std::string("--cargo-pid is required");
  if (!worktree) return std::string("--worktree is required");
  return CargoAdmitArgs{*pid, *worktree};
}

std::string test_refusal() {
  return "[cargo test] an agent session runs no tests on this machine: commit, push with `jiv do pr push`, and CI runs "
         "the tests. A lead can grant one checkout local tests for a while: jiv agents claim acquire test:priority "
         "--holder worktree:<checkout> --ttl 30m --pid-unavailable -R \"<why>\"";
}

std::string freeze_refusal() {
  return "[cargo freeze] build.agent_freeze is set: an agent session builds and tests nothing on this machine. Commit, "
         "push with `jiv do pr push`, and CI builds and tests it. The user's cargo and `jiv doctor update` still "
         "compile.";
}

std::string slots_refusal() {
  return "[cargo slots] every run slot is busy: commit, push, CI runs it. The slots are a try-lock, never a queue; a "
         "queue strands the turn (idle turn end, reap, lost node). A whole-suite run that must queue runs backgrounded "
         "with JIV_TEST_FULL=1.";
}

const std::vector<std::string>& build_slot_keys() {
  // run_build_admit passes a position limit of 3 that equals the number of keys here, so the two
  // must change together. The first key also names the build queue and is the only one a user's
  // build tries.
  static const std::vector<std::string> keys = {"build:cargo", "build:cargo:1", "build:cargo:2"};
  return keys;
}

std::string cargo_holder(const fs::path& checkout, std::uint32_t pid) {
  return "cargo:" + text::utf8_lossy(checkout.native()) + ":" + std::to_string(pid);
}

std::optional<std::pair<std::string, std::uint32_t>> parse_cargo_holder(std::string_view holder) {
  constexpr std::string_view kPrefix = "cargo:";
  if (holder.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  // The last colon splits off the pid, so a path may contain colons: cargo:/src/a:b:42 gives
  // /src/a:b and 42. In cargo:42 the last colon is at index 5, inside the six-character prefix, so
  // the result is none.
  const auto colon = holder.rfind(':');
  if (colon < kPrefix.size()) return std::nullopt;
  const auto digits = holder.substr(colon + 1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  const auto pid = text::parse_decimal<std::uint32_t>(digits);
  if (!pid) return std::nullopt;
  return std::make_pair(std::string(holder.substr(kPrefix.size(), colon - kPrefix.size())), *pid);
}

// The attended variable has to be exactly 0; if it is unset or has another value, CLAUDECODE alone
// leaves the cargo treated as the user's.
bool agent_cargo() {
  if (env::nonempty("JIV_AGENT_SELF")) return true;
  return env::nonempty("CLAUDECODE") && env::var("CLAUDE_CODE_SESSION_ATTENDED") == std::optional<std::string>("0");
}

bool install_build() { return env::var("JIV_INSTALL_BUILD") == std::optional<std::string>("1"); }

int cargo_lane(const fs::path& checkout) {
  if (granted_priority(checkout)) return 0;
  const auto cls = env::var("JIV_CARGO_CLASS");
  if (cls == std::optional<std::string>("repair")) return 1;
  if (cls == std::optional<std::string>("prepush")) return 2;
  return kNormal;
}

bool refuses_frozen_build(const fs::path& checkout) {
  const auto v = agents_config::config_lookup(checkout, {"build", "agent_freeze"});
  if (!v || v->as_bool() != std::optional<bool>(true)) return false;
  return !install_build() && !env::nonempty("CI") && agent_cargo();
}

// A slot counts as held when its record names this holder, this cargo's pid or one of its
// ancestors. The ancestor case lets a cargo started under another one share its slot; with a
// single slot it could otherwise wait for a process that is itself waiting for it. The ancestor
// chain is read at most once, and only when a record needs it.
bool holds_run_slot(std::uint32_t cargo_pid, std::string_view holder, const std::vector<std::string>& keys) {
  std::optional<std::vector<std::uint32_t>> chain;
  for (const std::string& key : keys) {
    auto [state, rec] = claims::status(key, std::nullopt);
    if (!rec || (state != claims::ClaimState::Live && state != claims::ClaimState::Suspect)) continue;
    if (rec->holder == holder) return true;
    if (!rec->pid || *rec->pid <= 0) continue;
    const auto pid = static_cast<std::uint32_t>(*rec->pid);
    if (pid == cargo_pid) return true;
    if (!chain) chain = kernel_ancestors(cargo_pid);
    if (std::find(chain->begin(), chain->end(), pid) != chain->end()) return true;
  }
  return false;
}

bool holds_build_slot(std::string_view holder) {
  for (const std::string& key : build_slot_keys()) {
    auto [state, rec] = claims::status(key, std::nullopt);
    // Stricter than the run slot test: a Suspect claim or an ancestor's claim does not count.
    if (state == claims::ClaimState::Live && rec && rec->holder == holder) return true;
  }
  return false;
}

std::vector<SlotHolder> holder_rows(const std::vector<std::string>& keys, const std::optional<fs::path>& root) {
  std::vector<SlotHolder> out;
  for (const std::string& key : keys) {
    auto [state, rec] = claims::status(key, root);
    if (state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) continue;
    // A held key without a record still adds an empty row, because the build try takes the number
    // of rows as the number of busy slots.
    out.push_back(rec ? SlotHolder{rec->holder, rec->pid, rec->host} : SlotHolder{});
  }
  return out;
}

// Gives none when the cargo may go on, else an exit code. A requeued cargo, one that lost its run
// slot at the build door, skips the try-lock refusal and goes to the queue.
std::optional<int> admit_run_slot(std::uint32_t cargo_pid, const fs::path& checkout, bool requeued) {
  install_door_handlers();
  if (install_build() || !agent_cargo()) return std::nullopt;
  if (const int sig = RECEIVED_SIGNAL.load(); sig != 0) return sig;

  // An unreadable breaker holds agent cargo as a stop does.
  bool waited = false;
  for (std::uint64_t round = 0;; ++round) {
    const auto v = fleet_incident::verdict();
    std::string line;
    if (const auto* st = std::get_if<fleet_incident::Stopped>(&v)) {
      if (!st->record.holds_scope("tests")) break;
      line = "test-run: fleet stop holds tests (generation " + std::to_string(st->record.generation) +
             ", reason: " + st->record.reason + "); this cargo waits at admission";
    } else if (const auto* u = std::get_if<fleet_incident::Unavailable>(&v)) {
      line = "test-run: fleet incident state unreadable (" + u->error + "); this cargo waits at admission";
    } else {
      break;
    }
    // A round lasts 50 slices of 100 ms, so 5 s, and the line is printed on rounds 0, 12, 24 and
    // so on, about once a minute.
    if (round % 12 == 0) say_line(line);
    waited = true;
    // Slept in slices, so a signal ends the wait at once rather than after 5 s.
    for (int slice = 0; slice < 50; ++slice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const int sig = RECEIVED_SIGNAL.load(); sig != 0) return sig;
    }
  }
  if (waited) say_line("test-run: fleet stop lifted; cargo admission resumes");

  const fs::path canon = canonical_or_given(checkout);
  const std::string holder = cargo_holder(canon, cargo_pid);
  const std::uint32_t n = agents_config::max_cargo_runs(canon);
  const auto keys = cargo_slot_keys(n);
  if (holds_run_slot(cargo_pid, holder, keys)) return std::nullopt;

  std::vector<std::string> orphan_keys = keys;
  orphan_keys.insert(orphan_keys.end(), build_slot_keys().begin(), build_slot_keys().end());
  cargo_orphans::release_orphan_holders(orphan_keys, canon);

  std::optional<nlohmann::ordered_json> metadata;
  // A cargo that already holds a build slot tries the run slots before any queue or lane check,
  // since others may be waiting on its build slot. If none can be acquired, it goes on by the
  // ordinary path.
  if (holds_build_slot(holder)) {
    metadata = cargo_orphans::owner_metadata(cargo_pid);
    for (const std::string& key : keys) {
      auto out = claims::acquire(key, holder, slot_opts(cargo_pid, canon, "cargo run slot; build:cargo holder", metadata));
      if (out.acquired()) return std::nullopt;
    }
  }

  const Clock::time_point start = Clock::now();
  if (!metadata) metadata = cargo_orphans::owner_metadata(cargo_pid);
  const int lane = cargo_lane(canon);
  const auto lock = claims::claim_path(keys.front(), std::nullopt);
  const auto reason = [&](std::size_t i) {
    return "cargo run slot " + std::to_string(i) + " of " + std::to_string(n) + ", waited " +
           std::to_string(internal::whole_secs(start)) + "s";
  };

  // An ordinary cargo gets one pass over the slots and is refused with 86 instead of queueing.
  // Live tickets in lanes 0 to 2 refuse it even before that pass, so it cannot take a slot past
  // those already waiting.
  if (!requeued && lane == kNormal && !full_suite_lane()) {
    if (lock) {
      for (int ahead : {0, 1, 2}) {
        const auto scan =
            claim_queue::scan(claim_queue::lane_dir_for(*lock, lanes()[static_cast<std::size_t>(ahead)].queue_dir));
        if (scan && !scan->live.empty()) {
          say_line(slots_refusal() + " A " + std::string(lanes()[static_cast<std::size_t>(ahead)].label) +
              " lane cargo is queued ahead of this one.");
          return 86;
        }
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto out = claims::acquire(keys[i], holder, slot_opts(cargo_pid, canon, reason(i), metadata));
      if (out.acquired()) return std::nullopt;
      // Here a claim error lets the cargo through, while the queued path below exits with 2 on the
      // same error.
      if (const auto* e = std::get_if<claims::AcquireOutcome::Error>(&out.value)) {
        say_line("cargo admission: slot try-lock unreadable (" + e->message + "); proceeding unadmitted");
        return std::nullopt;
      }
    }
    say_line(slots_refusal());
    return 86;
  }

  const auto run_poll = [&](Round& r, const std::vector<SlotHolder>& held) -> Step {
    // A build slot holder waiting here may take the run slot of a cargo parked at
    // the build door, which waits on this one's build slot: neither would move.
    bool has_build_slot = false;
    for (const std::string& key : build_slot_keys()) {
      auto [state, rec] = claims::status(key, std::nullopt);
      if (rec && rec->holder == holder) has_build_slot = true;
    }
    const auto waiters = claims::build_waiters_dir();
    if (has_build_slot && waiters) {
      for (const std::string& key : keys) {
        auto [state, rec] = claims::status(key, std::nullopt);
        if (state != claims::ClaimState::Live || !rec || rec->holder == holder) continue;
        const auto other = parse_cargo_holder(rec->holder);
        if (!other) continue;
        // Say A holds build:cargo and waits here, while B holds the only run slot and waits at the
        // build door. B's holder string gives its pid and its checkout, hence its marker; only a
        // live marker with that cargo pid shows that B is parked. B later finds its run slot gone
        // and starts over with requeued set.
        const fs::path marker = *waiters / (claims::encode_key(other->first) + ".json");
        if (!parked_at_build_door(marker, other->second)) continue;
        say_line("cargo admission: build holder takes " + key + " from " + rec->holder + " (parked at the build door)");
        (void)claim_store::release(key, rec->holder, std::nullopt, canon);
        auto out = claims::acquire(
            key, holder, slot_opts(cargo_pid, canon, "cargo run slot; taken from a holder parked at the build door", metadata));
        if (out.acquired()) return {Step::Kind::Go, 0};
      }
    }
    return from_poll(r.wait.poll_held(held, Capacity{n, std::string("cargo run slots")}, r.place, nullptr, r.lane, r.yield));
  };
  const TryFn run_try = [&](Round& r) -> Step {
    std::vector<SlotHolder> held;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto out = claims::acquire(keys[i], holder, slot_opts(cargo_pid, canon, reason(i), metadata));
      if (out.acquired()) return {Step::Kind::Go, 0};
      if (const auto* e = std::get_if<claims::AcquireOutcome::Error>(&out.value)) {
        say_line("jiv-agents test-run: claim error: " + e->message);
        return {Step::Kind::Exit, 2};
      }
      const auto& other = std::get<claims::HeldByOther>(out.value);
      held.push_back({other.holder, other.pid, other.host});
    }
    return run_poll(r, held);
  };
  const PollFn idle_poll = [&](Round& r) -> Step { return run_poll(r, holder_rows(keys)); };
  return admission_queue(cargo_pid, canon, keys.front(), n, run_try, idle_poll);
}

int run_run_admit(const CargoAdmitArgs& args) {
  install_door_handlers();
  const auto program = env::var("JIV_CARGO_RUN_PROGRAM").value_or("");
  const bool test_program = !program.empty() && is_test_program(program);
  const fs::path canon = canonical_or_given(args.worktree);
  // Only test programs are refused, and the freeze is checked first, so its message wins when both
  // rules apply. A priority grant lifts the test refusal but not the freeze.
  if (test_program && refuses_frozen_build(canon)) {
    say_line(freeze_refusal());
    return 86;
  }
  if (test_program && !install_build() && agent_cargo() && !granted_priority(canon)) {
    say_line(test_refusal());
    return 86;
  }
  return admit_run_slot(args.cargo_pid, args.worktree, false).value_or(0);
}

int run_build_admit(const CargoAdmitArgs& args) {
  install_door_handlers();
  const fs::path canon = canonical_or_given(args.worktree);
  if (refuses_frozen_build(canon)) {
    say_line(freeze_refusal());
    return 86;
  }
  const std::string holder = cargo_holder(canon, args.cargo_pid);
  if (holds_build_slot(holder)) return 0;
  const auto run_keys = cargo_slot_keys(agents_config::max_cargo_runs(canon));
  // Each pass takes a run slot and then a build slot. It repeats only when the run slot was lost
  // during the wait for the build slot, and later passes set requeued so that the cargo queues
  // instead of being refused.
  for (bool requeued = false;; requeued = true) {
    if (const auto code = admit_run_slot(args.cargo_pid, canon, requeued)) return *code;
    // The claim is only attempted here: whether it is acquired, held by another or fails, the
    // answer is 0. admit_run_slot has let these cargos through without a run slot.
    if (install_build() || !agent_cargo()) {
      auto out = claims::acquire("build:cargo", holder,
                                 slot_opts(args.cargo_pid, canon, "cargo build; user origin admits at once (law d-705a00a3)",
                                           std::nullopt));
      if (const auto* other = std::get_if<claims::HeldByOther>(&out.value)) {
        if (first_beside_notice(args.cargo_pid))
          say_line("cargo admission: user build compiles beside " + other->holder +
              "; the user's cargo never waits (law d-705a00a3)");
      } else if (const auto* e = std::get_if<claims::AcquireOutcome::Error>(&out.value)) {
        say_line("cargo admission: user build proceeds claimless (" + e->message + ")");
      }
      return 0;
    }
    // Kept across the rounds of one stay, because the poll receives it by pointer and a later try
    // reads its reason for the claim.
    TakeOverState take_over;
    const auto metadata = cargo_orphans::owner_metadata(args.cargo_pid);
    const auto build_poll = [&](Round& r, const std::vector<SlotHolder>& held) -> Step {
      // A build slot holder may have taken the run slot while this cargo waited. Code 3 is
      // internal: the loop below catches it and starts another pass, so it does not become the
      // exit code.
      if (!holds_run_slot(args.cargo_pid, holder, run_keys)) {
        say_line("cargo admission: the run slot of " + holder +
            " was taken while parked at the build door; re-queueing for a slot");
        return {Step::Kind::Exit, 3};
      }
      BuildContext ctx{build_slot_keys(), canon, &take_over};
      return from_poll(r.wait.poll_held(held, Capacity{build_slot_cap(one_minute_load()), std::string("compile slots at this load")},
                                        r.place, &ctx, r.lane, r.yield));
    };
    const TryFn build_try = [&](Round& r) -> Step {
      if (!holds_run_slot(args.cargo_pid, holder, run_keys)) return build_poll(r, {});
      const auto rows = holder_rows(build_slot_keys());
      const std::uint32_t cap = build_slot_cap(one_minute_load());
      const std::size_t ahead = r.place ? r.place->position : 0;
      // Tickets ahead count like busy slots, which leaves the free ones to them. With a cap of 2
      // and one slot held, position 0 gives 1 and tries, while position 1 gives 2 and only polls.
      // The load is read again each round, so the cap can change during the wait.
      if (rows.size() + ahead >= cap) return build_poll(r, rows);
      std::vector<SlotHolder> held;
      for (const std::string& key : build_slot_keys()) {
        auto out = claims::acquire(key, holder,
                                   slot_opts(args.cargo_pid, canon, take_over.reason.value_or("cargo build"), metadata));
        if (out.acquired()) return {Step::Kind::Go, 0};
        if (const auto* e = std::get_if<claims::AcquireOutcome::Error>(&out.value)) {
          say_line("jiv-agents test-run: claim error: " + e->message);
          return {Step::Kind::Exit, 2};
        }
        const auto& other = std::get<claims::HeldByOther>(out.value);
        held.push_back({other.holder, other.pid, other.host});
      }
      return build_poll(r, held);
    };
    const PollFn idle_poll = [&](Round& r) -> Step { return build_poll(r, holder_rows(build_slot_keys())); };
    const auto code = admission_queue(args.cargo_pid, canon, "build:cargo", 3, build_try, idle_poll);
    if (code == std::optional<int>(3)) continue;
    return code.value_or(0);
  }
}

}  // namespace jiv::test_run
