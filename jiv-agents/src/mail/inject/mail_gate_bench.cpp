// The gate's decision for a recipient among 2,000 registry rows, beside reading
// those rows: the recipient is held by a live wall clock, so the decision
// reads the registry, the clock file and the caller's own identity.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "home/paths/paths.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "mail/inject/mail_gate.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace mh = jiv::mail_hold;
namespace state = jiv::state;

namespace {

constexpr int kRows = 2000;
constexpr int kRuns = 200;

std::string sid_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", 0x3f000000 + i, i);
  return buf;
}

}  // namespace

int main() {
  const auto registry = jiv::paths::AgentsHome::shared_registry_json();
  auto seeded = state::update_registry(registry, [](state::Registry& reg) {
    reg.agents.clear();
    for (int i = 0; i < kRows; ++i) {
      state::RegistryEntry r;
      r.name = "worker-" + std::to_string(i);
      r.harness = "claude";
      r.harness_session_id = sid_of(i);
      r.cwd = "/w/" + r.name;
      r.status = state::AgentStatus::Live;
      if (i == kRows - 1) r.delivery_policy = std::string(mh::kBusOnly);
      reg.agents.push_back(std::move(r));
    }
  });
  if (!seeded) {
    std::fprintf(stderr, "mail_gate_bench: seeding the registry failed: %s\n", seeded.error().message().c_str());
    return 1;
  }
  const std::string recipient = "worker-" + std::to_string(kRows - 1);
  const auto now = jiv::time_text::now();
  if (!mh::write_clock(mh::identity_key(sid_of(kRows - 1)), now + std::chrono::hours(1), 3600, "wall", std::nullopt,
                       std::nullopt)) {
    std::fprintf(stderr, "mail_gate_bench: writing the clock failed\n");
    return 1;
  }
  if (mh::gate(recipient, "hello", now).deliver) {
    std::fprintf(stderr, "mail_gate_bench: the recipient is not held\n");
    return 1;
  }
  auto times = jiv::bench::time_calls_in_turn(
      {[&] { (void)mh::gate(recipient, "hello", now); },
       [&] {
         auto rows = jiv::registry_read::load(registry);
         if (!rows || rows->agents.size() != kRows) std::abort();
       }},
      kRuns);
  jiv::bench::report("gate decision among 2000 rows vs reading the rows", times[0], times[1]);
  return 0;
}
