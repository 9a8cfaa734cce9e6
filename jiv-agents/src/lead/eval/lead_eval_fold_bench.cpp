// The lead eval fold over a 200 MB Codex rollout with 40 compaction boundaries,
// beside the least any fold of it must do, measured in the same run: every line
// read through an 8,192-byte buffer and parsed as one JSON value.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "evidence/provenance/bus_index.h"
#include "feed/operator_witness/operator_witness.h"
#include "lead/eval/fold.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

// The short form only shows the program runs to its end, so its file is small.
const std::size_t kFileBytes = bench::short_run() ? 2 * 1024 * 1024 : 200 * 1024 * 1024;
constexpr int kBoundaries = 40;

std::string stamp(std::size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-03-0%zuT%02zu:%02zu:%02zu.000Z", 1 + (i / 86400) % 9, (i / 3600) % 24,
                (i / 60) % 60, i % 60);
  return buf;
}

// A lead's rollout of the usual mix: shell calls running the system's verbs,
// their outputs (now and then a refusal), assistant messages, user turns and
// token counts, with a compaction every 1/40th of the file.
std::string rollout() {
  const std::string filler(600, 'x');
  std::string text;
  text.reserve(kFileBytes + 4096);
  const std::size_t every = kFileBytes / (kBoundaries + 1);
  std::size_t next_boundary = every;
  for (std::size_t i = 0; text.size() < kFileBytes; ++i) {
    const std::string head = R"({"timestamp":")" + stamp(i) + R"(",)";
    if (text.size() >= next_boundary) {
      text += head + R"("type":"compacted","payload":{"message":"summary of the work so far"}})" "\n";
      next_boundary += every;
      continue;
    }
    switch (i % 6) {
      case 0:
        text += head + R"("type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"jiv agents mail send lead-x hello )" +
                std::to_string(i) + R"(\"]}","call_id":"c)" + std::to_string(i) + R"("}})";
        break;
      case 1:
        text += head + R"("type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
                std::to_string(i - 1) + R"(","output":")" + (i % 60 == 1 ? "Usage: jiv agents mail send " : "ok ") +
                filler + R"("}})";
        break;
      case 2:
        text += head + R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                std::to_string(i * 10) + R"(,"output_tokens":)" + std::to_string(i) + R"(,"cached_input_tokens":)" +
                std::to_string(i * 5) + R"(}}}})";
        break;
      case 3:
        text += head + R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"carry on with the plan"}]}})";
        break;
      default:
        text += head + R"("type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Reading the module next. )" +
                filler + R"("}]}})";
    }
    text += '\n';
  }
  return text;
}

}  // namespace

int main() {
  const fs::path dir = fs::path(bench::scratch_dir()) / ("lead-eval-fold-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "rollout-2026-03-01T00-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a10.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    out << rollout();
    if (!out) {
      std::fputs("could not seed the rollout\n", stderr);
      fs::remove_all(dir);
      return 1;
    }
  }
  const auto bus = provenance::BusIndex::load(dir / "bus.jsonl");
  std::size_t windows = 0, parsed = 0;
  auto runs = bench::time_calls_in_turn(
      {[&] {
         auto submits = operator_witness::SubmitIndex::load(dir / "events.jsonl");
         auto f = lead_eval::fold_transcript({"0199a1b2", "codex", path, {}, {}, 12}, bus, submits);
         windows = f ? f->windows.size() : 0;
       },
       [&] {
         parsed = 0;
         char buffer[8192];
         std::ifstream in;
         in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
         in.open(path, std::ios::binary);
         std::string line;
         while (std::getline(in, line)) parsed += json_text::parse(line).has_value();
       }},
      3);
  if (windows != kBoundaries + 1) std::fprintf(stderr, "folded %zu windows, not %d\n", windows, kBoundaries + 1);
  bench::report("lead eval fold of a 200 MB rollout with 40 boundaries, vs reading and parsing every line (goal <= 2x)",
                runs[0], runs[1]);
  fs::remove_all(dir);
  return parsed == 0 ? 1 : 0;
}
