#pragma once
// A pretend machine for pane stop tests: processes that die on the signals or
// the pane kill they are told to, a session holder answer, mux listings given
// in turn, and a log of every side effect the stop asked for.

#include <signal.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "resume/pane_stop/stop_target.h"

namespace jiv::pane_stop::testing {

/// One pretend process.
struct FakeProcess {
  bool alive = true;
  bool signalable = true;  ///< false: alive, but a null signal is refused (another user's)
  std::optional<uint64_t> start = 5'000'000;
  bool dies_on_term = true;
  bool dies_on_kill = true;
  bool dies_with_pane = false;                  ///< ends when a pane hosting it is killed
  std::optional<uint64_t> start_after_listing;  ///< its pid is re-used once the mux is listed
};

/// The seams over the pretend processes.
struct FakeMachine {
  std::map<uint32_t, FakeProcess> procs;
  SessionHolder holder{SessionHolder::Unknown{"no holder set"}};
  std::deque<std::vector<PaneSighting>> listings;  ///< answered in turn; the last one repeats
  std::vector<std::string> log;  ///< "holder", "list main", "list *", "kill main:4", "signal 43 15 @5000000"
  int sleeps = 0;

  bool alive(uint32_t pid) const {
    auto it = procs.find(pid);
    return it != procs.end() && it->second.alive;
  }

  PaneStopSeams seams() {
    PaneStopSeams s;
    s.pane_list = [this](const std::optional<std::string>& session) {
      log.push_back("list " + session.value_or("*"));
      for (auto& [pid, p] : procs)
        if (p.start_after_listing) p.start = std::exchange(p.start_after_listing, std::nullopt);
      if (listings.empty()) return std::vector<PaneSighting>{};
      auto answer = listings.front();
      if (listings.size() > 1) listings.pop_front();
      return answer;
    };
    s.pane_kill = [this](const std::string& session, uint64_t pane) -> Result<bool, std::string> {
      log.push_back(fmt::format("kill {}:{}", session, pane));
      for (auto& [pid, p] : procs)
        if (p.dies_with_pane) p.alive = false;
      return true;
    };
    s.pid_is_ours = [this](uint32_t pid, std::optional<uint64_t> start) {
      if (!alive(pid) || !procs[pid].signalable) return false;
      auto live = procs[pid].start;
      return !start || !live || process_proof::same_start_time(*start, *live);
    };
    s.pid_is_gone = [this](uint32_t pid) { return !alive(pid); };
    s.start_time = [this](uint32_t pid) { return alive(pid) ? procs[pid].start : std::nullopt; };
    s.session_holder = [this](const state::RegistryEntry&) {
      log.push_back("holder");
      return holder;
    };
    s.signal = [this](uint32_t pid, uint64_t start, int sig) {
      log.push_back(fmt::format("signal {} {} @{}", pid, sig, start));
      if (!alive(pid) || !procs[pid].start || !process_proof::same_start_time(start, *procs[pid].start)) return false;
      if ((sig == SIGTERM && procs[pid].dies_on_term) || (sig == SIGKILL && procs[pid].dies_on_kill))
        procs[pid].alive = false;
      return true;
    };
    s.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    return s;
  }
};

}  // namespace jiv::pane_stop::testing
