// The trace verb over a large agents journal: `trace -A` on 100,000 lines
// beside reading the same file and parsing each line once with the JSON library.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "client/verbs/trace_verb.h"

namespace fs = std::filesystem;
using namespace jiv;

// Writes a journal into a scratch directory, times the two readings of it and removes the
// directory again.
int main() {
  // The process id keeps runs that overlap out of each other's directory.
  const fs::path dir = fs::path(bench::scratch_dir()) / ("trace-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path events = dir / "events.jsonl";
  {
    // The stream closes at the end of this block, so the whole journal is written out before the
    // timing starts.
    std::ofstream out(events);
    for (int i = 0; i < 100000; ++i) {
      const std::string kind = i % 2 ? "ask_done" : "ask_started";
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-01T%02d:%02d:%02dZ", i / 3600, (i / 60) % 60, i % 60);
      out << R"({"ts":")" << ts << R"(","kind":")" << kind << R"(","from_name":"op","to_name":"w)" << i % 50 << R"(","request_id":"r)"
          << i / 2 << R"(","caller_kind":"operator","target_session_id":"s)" << i % 7 << "\"}\n";
    }
  }
  client_verbs::TraceArgs args;
  // With `all` set the registry is not loaded and the healer is not called, so neither has to
  // exist.
  args.all = true;
  const client_verbs::Healer heal;
  auto runs = bench::time_calls_in_turn(
      {[&] { (void)client_verbs::trace_logic(args, events, dir / "registry.json", heal); },
       [&] {
         std::ifstream in(events);
         size_t objects = 0;
         for (std::string line; std::getline(in, line);)
           if (auto v = json_text::parse(line); v && v->is_object()) ++objects;
         // Using the count gives the parsing a visible result and exposes a run that read too
         // little.
         if (objects != 100000) std::fputs("baseline parsed a short journal\n", stderr);
       }},
      7);
  bench::report("trace -A over a 100,000-line journal vs parsing it once (goal <= 2x)", runs[0], runs[1]);
  fs::remove_all(dir);
  return 0;
}
