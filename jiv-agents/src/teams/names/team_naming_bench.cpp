// Cost of one team naming in process (the live teams and the used names read,
// the store lock, the store read and the name check, the atomic store write and
// the history append) beside, in the same run and process, what any naming must
// pay: the store's flock, write, fsync and rename of the same document with no
// logic, then the same for the history. It runs in every check-in and every
// name draw.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "registry/row/registry_doc.h"
#include "registry/state/update.h"
#include "teams/names/team_naming.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv;

constexpr int kRuns = 200;
// A young home's history and one that many check-ins and draws have filled.
constexpr int kFreshHistory = 10;
constexpr int kLivedInHistory = 500;

void die(const std::string& what) {
  std::fprintf(stderr, "team_naming bench: %s\n", what.c_str());
  std::exit(1);
}

// The locked atomic rewrite of one document, as the store and the history take it.
void locked_write(const fs::path& file, const std::string& bytes) {
  fs::path lock_path = file;
  lock_path += ".lock";
  auto lock = file_lock::lock_exclusive(lock_path, team_names::kStoreLockWait);
  if (!lock) die(lock.error().text);
  if (auto w = atomic_file::write_file_atomic(file, bytes); !w) die(w.error().text);
}

std::string history_text(int entries) {
  std::string out = "{\n  \"version\": 1,\n  \"names\": [";
  for (int i = 0; i < entries; ++i)
    out += std::string(i ? "," : "") + "\n    {\n      \"name\": \"zed\",\n      \"scope\": \"p0\",\n      \"session\": "
           "\"s-zed\",\n      \"kind\": \"bound\",\n      \"ts\": \"2026-01-01T00:00:00Z\"\n    }";
  return out + "\n  ]\n}";
}

// Times namings over a home whose history holds `seeded` entries (other teams'
// names), each side writing documents of the same size.
void run(int seeded) {
  using namespace jiv::bench;
  const std::string scratch = scratch_dir() + "/team_naming_bench";
  const std::string home = scratch + "/home";
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + home + "'").c_str());
  point_home_at(home);
  const fs::path agents = fs::path(home) / ".jiv/agents";
  const fs::path store = agents / "team_names.json";
  const fs::path registry = agents / "registry.json";
  const fs::path base_dir = fs::path(scratch) / "baseline";
  fs::create_directories(base_dir);

  state::RegistryEntry lead;
  lead.name = "ada";
  lead.short_id = "id-ada";
  lead.cwd = "/w";
  lead.harness = "claude";
  lead.harness_session_id = "s-ada";
  lead.status = state::AgentStatus::Live;
  lead.role_scope = "p1";
  lead.role_level = 2;
  if (auto done = state::update_registry(registry, [&](state::Registry& reg) { reg.agents = {lead}; }); !done)
    die(done.error().message());
  if (auto w = atomic_file::write_file_atomic(team_names::history_path(store), history_text(seeded)); !w)
    die(w.error().text);
  if (auto first = team_names::name_team(store, registry, "p1", "ada"); !first) die(first.error());

  std::string store_bytes;
  {
    auto doc = team_names::read(store);
    if (!doc) die(doc.error());
    store_bytes = team_names::encode_store(*doc);
  }
  // The history grows by one entry a naming; the baseline writes the size it has halfway.
  const std::string history_bytes = history_text(seeded + kRuns / 2);
  const fs::path base_store = base_dir / "team_names.json";
  const fs::path base_history = base_dir / "name_history.json";

  auto stats = time_calls_in_turn(
      {[&] {
         if (auto r = team_names::name_team(store, registry, "p1", "ada"); !r) die(r.error());
       },
       [&] {
         locked_write(base_store, store_bytes);
         locked_write(base_history, history_bytes);
       }},
      kRuns);
  report("team naming with " + std::to_string(seeded) +
             " history entries vs flock, write, fsync and rename of the store and then the history",
         stats[0], stats[1]);
}

}  // namespace

int main() {
  run(kFreshHistory);
  run(kLivedInHistory);
  return 0;
}
