// `jiv-agents stalls --events J --since 30d --json` in a fresh process over a
// journal store of 500,000 events, 50,000 of them stall events, beside its
// floor in the same run: a fresh process making only the one store read of the
// stall types over the same window (this program in its floor mode).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "evals/evals_macro/values.h"
#include "feed/stalls/stalls.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

constexpr int kEvents = 500000;
constexpr int kStallEvery = 10;  // one event in ten is a stall event

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stalls_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor's process: the one read the verb must make, of the same window.
int floor_mode(const std::string& journal) {
  const auto now = jiv::time_text::Clock::now();
  auto since = jiv::evals_macro::parse_since("30d");
  if (!since) die(since.error());
  const auto ms = [](auto t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  auto text = jiv::event_store::journal_text_checked(journal, jiv::stalls::window_query(ms(*since), ms(now)));
  if (!text) die(text.error().message());
  return text->empty() ? 1 : 0;
}

std::string envelope(int i, std::chrono::system_clock::time_point at) {
  const std::string ts = jiv::time_text::rfc3339_ms(at);
  const std::string session = fmt::format("s-{}", i % 3000);
  Json e{{"ts", ts}, {"v", 1}};
  if (i % kStallEvery != 0) {
    e["type"] = "agent_spawned";
    e["source"] = "daemon";
    e["data"] = {{"name", fmt::format("w{}", i)}, {"node", fmt::format("n-{}", i % 5000)}, {"harness", "codex"}};
    return e.dump();
  }
  switch (i / kStallEvery % 4) {
    case 0:
      e["type"] = "loop_check";
      e["source"] = "daemon";
      e["data"] = {{"session_id", session}, {"ci", i % 3 ? "SUCCESS" : "FAILURE:test"}};
      break;
    case 1:
      e["type"] = "termination";
      e["source"] = "hook";
      e["data"] = {{"session_id", session}, {"reason", "NoProgress"}, {"message", "stalled"},
                   {"node_id", fmt::format("n-{}", i % 5000)}};
      break;
    case 2:
      e["type"] = "sandbox_denial";
      e["source"] = "daemon";
      e["data"] = {{"session_id", session}, {"harness", i % 2 ? "codex" : "claude"}, {"class", "git_write"}};
      break;
    default:
      e["type"] = "loop_check_gh_error";
      e["source"] = "daemon";
      e["data"] = {{"session_id", session}, {"outcome", "timeout"}, {"waited_on", "network"}};
  }
  return e.dump();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--floor") return floor_mode(argv[2]);
  const fs::path scratch = fs::absolute(scratch_dir()) / "stalls-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  point_home_at((scratch / "home").string());
  const fs::path journal = scratch / "events.jsonl";

  // 500,000 events over the last 20 days, oldest first.
  const auto now = std::chrono::system_clock::now();
  const auto span = std::chrono::hours(24 * 20);
  std::vector<std::string> batch;
  for (int i = 0; i < kEvents; ++i) {
    batch.push_back(envelope(i, now - span + span * i / kEvents));
    if (batch.size() == 5000 || i + 1 == kEvents) {
      auto done = jiv::event_store::append_envelopes(journal, batch);
      if (!done) die(done.error().message());
      batch.clear();
    }
  }

  const std::vector<std::string> verb = {bin_dir() + "/jiv-agents", "stalls", "--events", journal.string(),
                                         "--since", "30d", "--json"};
  const std::vector<std::string> floor = {self_exe(), "--floor", journal.string()};
  if (run_child(verb) != 0) die("the stalls verb did not run");
  if (run_child(floor) != 0) die("the floor did not run");
  auto t = time_commands({verb, floor}, rounds(10));
  report(
      "stalls --since 30d --json (500,000 events, 50,000 stall events) vs one store read of the stall types "
      "in a fresh process (goal <= 1.5x)",
      t[0], t[1]);
  fs::remove_all(scratch);
  return 0;
}
