// Start-to-exit cost of `jiv-agents hook prompt` for a lead's typed prompt over
// an attention cache of 100 items, beside the fast verb `state-root`, each in a
// fresh process, taking turns in one run. The hook runs on every prompt the
// operator submits, so it is judged against the cheapest verb's process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "hooks/prompt/prompt.h"
#include "needs/attention/attention.h"
#include "needs/attention/attention_arm.h"
#include "needs/attention/items_file.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

constexpr int kItems = 100;
constexpr int kLeads = 20;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "prompt bench: %s\n", why.c_str());
  std::exit(1);
}

// Twenty live leads, one of them the session that types.
void seed_registry() {
  auto done = jiv::state::update_registry(jiv::paths::AgentsHome::from_env().registry_json(),
                                          [](jiv::state::Registry& reg) {
                                            for (int t = 0; t < kLeads; ++t) {
                                              jiv::state::RegistryEntry r;
                                              r.name = r.short_id = fmt::format("lead-{:02d}", t);
                                              r.harness = "claude";
                                              r.harness_session_id = "session-" + r.name;
                                              r.cwd = "/w";
                                              r.status = jiv::state::AgentStatus::Live;
                                              r.role_level = 1;
                                              r.role_scope = fmt::format("P{:02d}", t);
                                              reg.agents.push_back(std::move(r));
                                            }
                                          });
  if (!done) fail("registry write failed");
}

// The cache as the attention arm writes it: full items, most of them ready.
// It is stamped a while ahead so it stays fresh however long the run takes.
void seed_cache() {
  auto dir = jiv::attention_arm::attention_dir();
  if (!dir) fail(dir.error());
  std::vector<jiv::attention::AttentionItem> items;
  for (int i = 0; i < kItems; ++i) {
    jiv::attention::AttentionItem it;
    it.id = fmt::format("q-{:04d}", i);
    it.kind = i % 3 == 0 ? "pin" : "question";
    it.title = fmt::format("Which of the two schemas should table {} keep after the migration?", i);
    it.body = std::string(400, 'b');
    it.project = fmt::format("P{:02d}", i % kLeads);
    it.priority = i % 5 == 0 ? "high" : "normal";
    it.created_at = "2026-12-29T22:00:00Z";
    it.asker = jiv::attention::Asker{fmt::format("lead-{:02d}", i % kLeads), "session-x", "claude", "lead", true, "mail"};
    it.options = {{1, "keep the old schema", std::nullopt, {"no migration"}, {"slow"}},
                  {2, "take the new schema", std::nullopt, {"fast"}, {"a migration"}}};
    it.recommendation = jiv::attention::Recommendation{2, "it is faster", std::nullopt};
    it.ready = i % 4 != 0;
    if (!it.ready) it.missing = {"deadline"};
    items.push_back(std::move(it));
  }
  Json doc = Json::object();
  doc["as_of"] = jiv::time_text::now_epoch_secs() + 3600;
  doc["questions_dir"] = (dir->parent_path() / "questions").string();
  doc["items"] = jiv::attention::to_json(items);
  fs::create_directories(*dir);
  std::ofstream(*dir / jiv::attention_arm::kItemsFile) << jiv::json_text::compact_dumps(doc, false);
}

// What the hook prints for the payload, to be sure the timed path is the one
// that lists the items.
std::string answer_of(const std::string& jiv, const std::string& input) {
  std::string cmd = "'" + jiv + "' hook prompt < '" + input + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) fail("cannot start " + jiv);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string jiv = bin_dir() + "/jiv-agents";
  // The floor: a lead's prompt asks the registry for the mail hold's row and
  // for the session's role, which one registry read in the process answers at
  // the least.
  if (argc == 3 && std::string(argv[1]) == "--registry-reads") {
    for (int i = std::atoi(argv[2]); i > 0; --i)
      if (!jiv::registry_read::load(jiv::paths::AgentsHome::from_env().registry_json())) return 1;
    execl(jiv.c_str(), jiv.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  // The floor with what the hook must read besides: the attention cache, one
  // JSON document read whole and checked by the one-pass reader (a cache that
  // is not JSON lists nothing, so no hook can list before the whole of it is
  // read), with nothing taken out of it.
  if (argc == 2 && std::string(argv[1]) == "--registry-and-cache") {
    if (!jiv::registry_read::load(jiv::paths::AgentsHome::from_env().registry_json())) return 1;
    auto dir = jiv::attention_arm::attention_dir();
    if (!dir) return 1;
    auto text = jiv::safe_read::read_regular(*dir / jiv::attention_arm::kItemsFile, jiv::prompt::kCacheCap);
    jiv::json_text::PlainDoc doc;
    if (!text || !doc.read(*text)) return 1;
    execl(jiv.c_str(), jiv.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  // Of that read, what the store itself costs a fresh process: its open and
  // the schema every first statement on a connection reads, before any row.
  if (argc == 2 && std::string(argv[1]) == "--store-open") {
    if (!jiv::registry_read::open_ready(jiv::paths::AgentsHome::from_env().registry_json())) return 1;
    execl(jiv.c_str(), jiv.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  const fs::path scratch = fs::path(scratch_dir()) / ("jiv-prompt-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch / "home");
  point_home_at((scratch / "home").string());
  for (const char* k : {"CLAUDECODE", "CLAUDE_PLUGIN_ROOT", "CODEX_THREAD_ID", "JIV_EVENTS_PATH", "GLOBAL_EVENTS_PATH"})
    unsetenv(k);
  seed_registry();
  seed_cache();
  const std::string input = (scratch / "prompt.json").string();
  std::ofstream(input) << R"({"session_id":"session-lead-00","hook_event_name":"UserPromptSubmit",)"
                       << R"("prompt":"what is waiting on me before I merge the schema change?"})";
  if (answer_of(jiv, input).find("Waiting on you (75):") == std::string::npos) fail("the hook did not list the cache");
  const int runs = 200;
  auto t = time_commands({{jiv, "hook", "prompt"},
                          {jiv, "state-root"},
                          {self_exe(), "--registry-reads", "0"},
                          {self_exe(), "--registry-reads", "1"},
                          {self_exe(), "--store-open"},
                          {self_exe(), "--registry-and-cache"}},
                         runs, input);
  report("hook prompt, a lead's typed prompt, 100-item cache vs state-root", t[0], t[1]);
  // What one registry read adds to a fresh process: this program reading it
  // and then becoming state-root, less the same without the read.
  Stats floor = t[1];
  floor.p50 += t[3].p50 - t[2].p50;
  floor.p99 += t[3].p99 - t[2].p99;
  floor.mean += t[3].mean - t[2].mean;
  report("floor: state-root plus one registry read in its process vs state-root", floor, t[1]);
  report("hook prompt, a lead's typed prompt, 100-item cache vs the floor", t[0], floor);
  Stats store = t[1];
  store.p50 += t[4].p50 - t[2].p50;
  store.p99 += t[4].p99 - t[2].p99;
  store.mean += t[4].mean - t[2].mean;
  report("floor: state-root plus the store's open and schema read in its process vs state-root", store, t[1]);
  Stats cached = t[1];
  cached.p50 += t[5].p50 - t[2].p50;
  cached.p99 += t[5].p99 - t[2].p99;
  cached.mean += t[5].mean - t[2].mean;
  report("floor: state-root plus one registry read and the attention cache read whole through the one-pass reader vs state-root", cached,
         t[1]);
  report("hook prompt, a lead's typed prompt, 100-item cache vs that floor (goal <= 1.1x)", t[0], cached);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
