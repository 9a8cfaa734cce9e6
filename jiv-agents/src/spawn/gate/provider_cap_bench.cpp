// The capacity snapshot over 200 registry rows whose transcripts are 4 MiB each,
// beside reading each transcript's last MiB once: the snapshot reads only the tail
// window and stops at the newest assistant entry, so its cost should stay near
// the reads themselves (goal: at most 2x). Ten distinct transcripts are shared by
// the rows to keep the scratch disk small; every row still reads its own tail.
//
// And `provider-cap status --json` answered from a fresh persisted snapshot,
// beside the fast verb `state-root` plus reading that file: the status verb
// should cost little more than starting the program and reading one file
// (goal: at most 1.5x).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "config/agents_config/agents_settings.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/registry_store.h"
#include "spawn/gate/provider_cap.h"

namespace {

namespace fs = std::filesystem;
namespace pc = jiv::provider_cap;
using pc::Json;

constexpr int kRows = 200;
constexpr int kFiles = 10;
constexpr std::size_t kTranscriptBytes = 4u << 20;
constexpr std::size_t kMiB = 1u << 20;

std::string transcript_body(int i) {
  const std::string user = R"({"type":"user","message":{"content":"filler line to make the transcript long"}})";
  std::string body;
  body.reserve(kTranscriptBytes + 512);
  while (body.size() + user.size() + 400 < kTranscriptBytes) body += user + "\n";
  Json last = {{"type", "assistant"},
               {"timestamp", "2026-01-10T09:00:00Z"},
               {"message", {{"content", Json::array({{{"type", "text"}, {"text", "API Error: 429 usage limit"}}})}}}};
  if (i % 2 == 0) last["isApiErrorMessage"] = true;
  body += jiv::json_text::compact_dumps(last, false) + "\n";
  while (body.size() < kTranscriptBytes) body += user + "\n";
  return body;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path home = fs::path(scratch_dir()) / ("provider-cap-bench-" + std::to_string(::getpid()));
  point_home_at(home.string());
  const fs::path agents = home / ".jiv" / "agents";
  fs::create_directories(agents);

  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(home / ("t" + std::to_string(i) + ".jsonl"));
    std::ofstream(files.back(), std::ios::binary) << transcript_body(i);
  }
  Json rows = Json::array();
  std::map<std::string, std::string> paths;
  for (int r = 0; r < kRows; ++r) {
    const std::string sid = "session-" + std::to_string(r);
    rows.push_back({{"name", "w" + std::to_string(r)},
                    {"session_id", sid},
                    {"harness", "claude"},
                    {"provider", "anthropic"},
                    {"account_record_id", "acct" + std::to_string(r % 7)}});
    paths[sid] = files[static_cast<std::size_t>(r % kFiles)].string();
  }
  const fs::path registry = agents / "registry.json";
  {
    auto conn = jiv::registry_store::open(registry);
    if (!conn || !conn->exec("BEGIN IMMEDIATE")) return 1;
    if (!jiv::registry_store::save_document(*conn, registry, Json{{"schema_version", 40}, {"agents", rows}})) return 1;
    if (!conn->exec("COMMIT")) return 1;
  }
  pc::CapScan scan;
  scan.registry_path = registry;
  scan.agents_home = agents;
  scan.runtime_state_path = home / "no-runtime-state.json";
  scan.claude_home.home = home;
  scan.resolver = [paths](const std::vector<std::string>& keys)
      -> jiv::Result<std::map<std::string, std::string>, std::string> {
    std::map<std::string, std::string> out;
    for (const auto& k : keys) out[k] = paths.at(k);
    return out;
  };
  const jiv::agents_config::ProviderCapConfig settings;
  const std::int64_t now = pc::now_epoch_secs();
  auto first = pc::snapshot_with(scan, now, settings);
  if (!first || first->lanes.size() != 7) return 1;

  std::size_t sink = 0;
  auto read_tails = [&] {
    for (int r = 0; r < kRows; ++r) {
      auto tail = jiv::safe_read::read_regular_tail(files[static_cast<std::size_t>(r % kFiles)], kMiB);
      if (tail) sink += tail->size();
    }
  };
  auto snapshot = [&] {
    auto s = pc::snapshot_with(scan, now, settings);
    if (s) sink += s->lanes.size();
  };
  const auto timed = time_calls_in_turn({read_tails, snapshot}, 15);
  report("capacity snapshot, 200 rows over 4 MiB transcripts, vs reading each last MiB once", timed[1], timed[0]);

  pc::persist_snapshot(agents, *first);
  const fs::path persisted = agents / "provider-cap" / "snapshot.json";
  const std::string bin = bin_dir() + "/jiv-agents";
  auto progs = time_commands({{bin, "provider-cap", "status", "--json"}, {bin, "state-root"}}, 60);
  const auto read_file = time_calls(
      [&] {
        auto text = jiv::safe_read::read_regular(persisted, 64u << 20);
        if (text) sink += text->size();
      },
      60);
  report("provider-cap status --json from a fresh persisted snapshot, vs state-root plus reading the file", progs[0],
         plus(progs[1], read_file));

  std::error_code ec;
  fs::remove_all(home, ec);
  return sink == 0 ? 1 : 0;
}
