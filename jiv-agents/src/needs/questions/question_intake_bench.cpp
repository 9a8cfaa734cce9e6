// question-intake in a fresh process against a questions index of 10,000 open
// questions (its duplicate check, both appends and the receipt's rank), beside
// a fresh process that appends the same kind of envelope to both journals
// through the event store with no checks. The floor lines: a fresh jiv-agents
// that answers a verb reading nothing, and the baseline's process that also
// reads the index's question rows the two times the intake must.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "spawn/gate/provider_cap.h"

namespace fs = std::filesystem;
using jiv::bench::Stats;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kOpen = 10000;
constexpr int kRuns = 40;

std::string envelope(const std::string& qid, const std::string& ts, int n) {
  Json data = Json::object();
  data["question_id"] = qid;
  data["question"] = "Rotate deploy key " + std::to_string(n) + "?";
  data["session_id"] = "s-bench";
  data["asker"] = "w1";
  data["ask"] = "rotate it now";
  data["node"] = "n-" + std::to_string(n);
  data["subject"] = "subject-" + std::to_string(n);
  data["trace"] = Json{{"trace_id", "n-" + std::to_string(n)}, {"span_id", qid}, {"actor_session", "s-bench"},
                       {"actor_kind", "worker"},           {"comms", "question"}, {"recipient_kind", "user"}};
  Json env = Json::object();
  env["ts"] = ts;
  env["type"] = "operator_question";
  env["source"] = "target";
  env["data"] = std::move(data);
  return jiv::json_text::compact_dumps(env, false);
}

// The baseline's child: one envelope line on stdin, appended to both journals;
// with `reads`, the floor's child, which also reads the index's question rows
// the two times the intake must (before the check and after the appends).
int append_both(const char* index, const char* journal, bool reads) {
  std::string line;
  std::getline(std::cin, line);
  std::size_t sink = 0;
  const std::vector<std::string> types = {"operator_question", "operator_question_closed"};
  if (reads) sink += jiv::event_store::journal_text(index, types).size();
  if (!jiv::event_store::append_envelope(journal, line)) return 1;
  if (!jiv::event_store::append_envelope(index, line)) return 1;
  if (reads) sink += jiv::event_store::journal_text(index, types).size();
  return reads && sink == 0 ? 1 : 0;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

double only(const Stats& s) { return s.p50; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--append-both") return append_both(argv[2], argv[3], false);
  if (argc == 4 && std::string(argv[1]) == "--append-both-read") return append_both(argv[2], argv[3], true);

  const fs::path home = fs::path(jiv::bench::scratch_dir()) / ("intake-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "repo" / ".jiv");
  jiv::bench::point_home_at(home.string());
  const fs::path agents = home / ".jiv" / "agents";
  fs::create_directories(agents);
  const fs::path index = jiv::provider_cap::questions_path(agents);
  const fs::path journal = home / "repo" / ".jiv" / "events.jsonl";

  // The open questions, older than any the runs record.
  std::vector<std::string> seed;
  for (int i = 0; i < kOpen; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "q-%08x", i);
    seed.push_back(envelope(id, "2026-01-01T00:00:00.000Z", i));
  }
  if (!jiv::event_store::append_envelopes(index, seed) || !jiv::event_store::append_envelopes(journal, seed)) {
    std::fputs("intake_bench: seeding failed\n", stderr);
    return 1;
  }

  const std::string agents_bin = jiv::bench::bin_dir() + "/jiv-agents";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path request = home / "request.json";
  const fs::path line = home / "line.json";
  std::vector<double> intake, baseline, start, floor;
  int refused = 0;
  for (int r = 0; r < kRuns; ++r) {
    const int n = kOpen + r;
    Json req = Json::object();
    req["question"] = "Rotate deploy key " + std::to_string(n) + "?";
    req["ask"] = "rotate it now";
    req["subject"] = "subject-" + std::to_string(n);
    req["node"] = "n-" + std::to_string(n);
    req["session_id"] = "s-bench";
    req["asker"] = "w1";
    req["storage_root"] = (home / "repo").string();
    write(request, req.dump());
    char id[16];
    std::snprintf(id, sizeof id, "q-b%07x", r);
    write(line, envelope(id, jiv::time_text::now_rfc3339_ms(), n + kRuns) + "\n");
    // In turn, so the machine's load falls on every side alike.
    intake.push_back(only(jiv::bench::time_commands({{agents_bin, "question-intake"}}, 1, request.string())[0]));
    baseline.push_back(only(jiv::bench::time_commands({{self, "--append-both", index.string(), journal.string()}}, 1,
                                                      line.string())[0]));
    start.push_back(only(jiv::bench::time_commands({{agents_bin, "state-root"}}, 1)[0]));
    std::snprintf(id, sizeof id, "q-c%07x", r);
    write(line, envelope(id, jiv::time_text::now_rfc3339_ms(), n + 2 * kRuns) + "\n");
    floor.push_back(only(jiv::bench::time_commands(
        {{self, "--append-both-read", index.string(), journal.string()}}, 1, line.string())[0]));
  }
  // Every run of the intake must have been recorded, not refused.
  const std::string text = jiv::event_store::journal_text(index, {"operator_question"});
  std::size_t rows = 0;
  for (char c : text) rows += c == '\n';
  if (rows != static_cast<std::size_t>(kOpen + 3 * kRuns)) {
    std::fprintf(stderr, "intake_bench: %zu rows in the index, want %d\n", rows, kOpen + 3 * kRuns);
    refused = 1;
  }
  const Stats s = jiv::bench::summarize(intake), b = jiv::bench::summarize(baseline);
  jiv::bench::report(
      "question-intake, fresh process, 10000 open questions, vs a fresh process appending the envelope to both "
      "journals",
      s, b);
  jiv::bench::report_one("floor: a fresh jiv-agents answering state-root", jiv::bench::summarize(start));
  jiv::bench::report("floor: a fresh process appending to both journals and reading the index's question rows twice",
                     jiv::bench::summarize(floor), b);
  fs::remove_all(home);
  return refused;
}
