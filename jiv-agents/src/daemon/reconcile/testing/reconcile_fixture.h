#pragma once
// Shared by this area's tests: stand-in agent processes, registry fixtures and
// the journal as written.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"

namespace jiv::reconcile::test {

/// A child process that sleeps until killed; `kill_now` makes it a dead pid.
struct StandIn {
  pid_t pid = -1;
  StandIn() {
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    }
  }
  ~StandIn() {
    if (!reaped) kill_now();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  bool reaped = false;
};

inline paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

/// The daemon's emitter on the test home's journal.
inline daemon::Emitter journal() { return daemon::Emitter{home().events_jsonl(), "daemon"}; }

/// A pane row of `harness` whose process is `pid`.
inline state::RegistryEntry pane_row(const std::string& name, pid_t pid, const std::string& harness = "codex") {
  state::RegistryEntry r;
  r.name = name;
  r.harness = harness;
  r.cwd = "/w";
  r.status = state::AgentStatus::Busy;
  r.harness_session_id = name + "-0000-4000-8000-000000000000";
  r.mux = state::MuxRef{"s", {}};
  r.pid = static_cast<uint32_t>(pid);
  r.pid_start_time = process_proof::process_start_time(static_cast<uint32_t>(pid));
  return r;
}

inline void store_rows(const std::vector<state::RegistryEntry>& rows) {
  auto r = state::update_registry(home().registry_json(), [&](state::Registry& reg) {
    for (const auto& row : rows) reg.agents.push_back(row);
  });
  ASSERT_TRUE(r) << r.error().message();
}

/// The journal's events of `type`, in order.
inline std::vector<json_text::Json> events(const std::string& type) {
  std::vector<json_text::Json> out;
  auto text = event_store::journal_text(home().events_jsonl(), {type});
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (auto v = json_text::parse(line); v && (*v)["type"] == type) out.push_back((*v)["data"]);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace jiv::reconcile::test
