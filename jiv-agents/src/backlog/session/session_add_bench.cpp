// `jiv-agents backlog session add` for a Codex session whose rollout is 256 MiB,
// beside the same add for one of 256 KiB. Only the rollout's last 256 KiB are
// read for the observed model, so the two stay close however long it grows.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace fs = std::filesystem;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "session_add_bench: %s\n", what.c_str());
  std::exit(1);
}

// A rollout of at least `bytes` bytes: event lines with a turn context now and then.
void rollout(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) die("create " + path.string());
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    if (i % 50 == 0) block += R"({"type":"turn_context","payload":{"model":"gpt-bench","cwd":"/w"}})" "\n";
    block += R"({"type":"event_msg","payload":{"type":"agent_message","message":")" + std::string(200, 'x') + "\"}}\n";
  }
  std::size_t written = 0;
  while (written < bytes) {
    std::size_t take = std::min(block.size(), bytes - written);
    // Whole lines only: the last chunk ends at a line feed.
    if (take < block.size()) take = block.rfind('\n', take - 1) + 1;
    if (take == 0) take = block.size();
    if (std::fwrite(block.data(), 1, take, f) != take) die("write " + path.string());
    written += take;
  }
  if (std::fclose(f) != 0) die("close " + path.string());
}

}  // namespace

int main() {
  const std::string agents = jiv::bench::bin_dir() + "/jiv-agents";
  fs::path root = fs::path(jiv::bench::scratch_dir()) / fmt::format("session-add-bench-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root / "home");
  jiv::bench::point_home_at((root / "home").string());
  setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_TRACKER_BACKEND"})
    unsetenv(v);
  const std::string big_id = "0199aaaa-bbbb-7ccc-8ddd-000000000001", small_id = "0199aaaa-bbbb-7ccc-8ddd-000000000002";
  // The short form shows the road runs; its figures mean nothing, so its rollout is smaller.
  std::size_t big = jiv::bench::short_run() ? (16u << 20) : (256u << 20);
  rollout(root / "codex/sessions/2026/01/01" / ("rollout-2026-01-01T00-00-00-" + big_id + ".jsonl"), big);
  rollout(root / "codex/sessions/2026/01/01" / ("rollout-2026-01-01T00-00-01-" + small_id + ".jsonl"), 256u << 10);
  // The node to stamp.
  jiv::graph_store::Rows fresh{jiv::graph_store::Json{{"id", "ab-0001"}, {"title", "bench node"}}};
  jiv::graph_store::apply_defaults(fresh, false);
  jiv::graph_store::MutationStep step =
      [&](jiv::graph_store::Rows& rows) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return jiv::graph_store::StepAnswer::write;
  };
  auto seeded = jiv::graph_store::mutate_rows(jiv::backlog::settings::graph_path(), std::chrono::seconds(10),
                                              std::nullopt, nullptr, step);
  if (!seeded) die(seeded.error().message());
  auto add = [&](const std::string& id) {
    return std::vector<std::string>{agents, "backlog", "session", "add", "ab-0001", "--phase", "execute", "--harness",
                                    "codex", "--session-id", id};
  };
  // The first add of each session records it; every timed one is a duplicate, the transcript read alike.
  for (const auto& id : {big_id, small_id})
    if (jiv::bench::run_child(add(id)) != 0) die("session add " + id + " failed");
  auto stats = jiv::bench::time_commands({add(big_id), add(small_id)}, jiv::bench::rounds(15));
  jiv::bench::report(fmt::format("backlog session add, {} MiB rollout vs 256 KiB (goal <= 1.2x)", big >> 20), stats[0],
                     stats[1]);
  fs::remove_all(root);
  return 0;
}
