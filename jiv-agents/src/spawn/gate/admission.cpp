// The state-root grant gate and worker QoS demotion, both asked around a spawn
// rather than inside the gate's queue.
#include <cstdio>

#include "config/agents_config/agents_config.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/supervisor_roster.h"
#include "harness/capabilities/harness_capabilities.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "spawn/gate/axes.h"

namespace jiv::spawn_gate {

namespace {
constexpr const char* kTaskpolicy = "/usr/sbin/taskpolicy";

bool qos_off(const std::filesystem::path& cwd) {
  return agents_config::resolve_agents_value(cwd, "worker_qos") == std::optional<std::string>("off");
}
}  // namespace

std::optional<Refusal> state_root_grant_gate(const std::string& harness, const std::string& lane,
                                             const std::vector<std::string>& roots) {
  if (roots.empty()) return std::nullopt;
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) {
    std::fprintf(stderr, "spawn-gate: refused: the harness capability contract is unreadable (%s)\n",
                 contract.error().message().c_str());
    std::fputs("  a state root resolves for this spawn and no lane can be verified to carry it.\n", stderr);
  } else if (contract->state_root_stance(harness, lane)) {
    return std::nullopt;
  } else {
    std::fprintf(stderr, "spawn-gate: refused: the %s/%s lane does not declare how it stands toward the state root\n",
                 harness.c_str(), lane.c_str());
    for (const auto& r : roots) std::fprintf(stderr, "  %s\n", r.c_str());
    std::fputs(
        "an undeclared lane can produce a worker that edits code and cannot claim, mail, or spawn, and cannot report "
        "that either.\n",
        stderr);
    std::fprintf(stderr,
                 "add %s to [harness.%s.state_root_grant]: a carrier name, \"unsandboxed\" when measured to need none, "
                 "or \"unmeasured\".\n",
                 lane.c_str(), harness.c_str());
  }
  auto r = Refusal::with_receipt(84, std::nullopt);
  std::fprintf(stderr, "%s\n", verdict_line(r).c_str());
  return r;
}

std::vector<std::string> qos_wrap(const std::filesystem::path& cwd, std::vector<std::string> argv) {
  // The tool is looked for first: where the platform has none (every machine but a
  // Mac) the answer is the vector unchanged whatever the configuration says, and
  // the configuration walk and the PATH search are spared.
  std::error_code ec;
  if (!std::filesystem::exists(kTaskpolicy, ec)) return argv;
  if (qos_off(cwd) || argv.empty() || !resolves_on_path(argv[0])) return argv;
  std::vector<std::string> out{kTaskpolicy, "-c", "utility", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void qos_demote_pid(const std::filesystem::path& cwd, std::uint32_t pid) {
  if (qos_off(cwd)) return;
  auto r =
      bounded_cmd::output_with_timeout_result(bounded_cmd::Command(kTaskpolicy, {"-b", "-p", std::to_string(pid)}), 10);
  if (!r || !r->success()) std::fprintf(stderr, "spawn-gate note: QoS demotion of pid %u failed (non-fatal)\n", pid);
}

void qos_demote_bg_worker(const std::filesystem::path& cwd, const std::string& worker_id, const Waits& waits) {
  if (qos_off(cwd) || worker_id.empty()) return;
  const auto deadline = waits.now() + std::chrono::seconds(10);
  while (true) {
    // The roster is read afresh on every look: the worker appears once its daemon has started it.
    auto roster = claude_roster::ClaudeRoster::load_default();
    const auto* worker = roster ? roster->find(worker_id) : nullptr;
    if (worker && worker->pid) {
      qos_demote_pid(cwd, *worker->pid);
      return;
    }
    if (waits.now() >= deadline) {
      std::fprintf(stderr,
                   "spawn-gate note: bg worker %s pid not in roster within 10s; QoS demotion skipped (non-fatal)\n",
                   worker_id.c_str());
      return;
    }
    waits.sleep(std::chrono::milliseconds(500));
  }
}

}  // namespace jiv::spawn_gate
