// `needs --items` in a fresh process over 10,000 operator questions among
// 100,000 rows of the three question journals, beside a fresh process that
// reads the three journals once and parses every line with the JSON library.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "home/paths/paths.h"
#include "journal/event_store/import.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "needs/held/held.h"

namespace fs = std::filesystem;
using jiv::bench::Stats;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kQuestions = 10000;
constexpr int kRows = 100000;
constexpr int kRuns = 12;

std::string id_of(const char* prefix, int n) {
  char id[24];
  std::snprintf(id, sizeof id, "%s%08x", prefix, n);
  return id;
}

std::string question(int n) {
  Json data = Json::object();
  data["question_id"] = id_of("q-", n);
  data["question"] = "Which store for shard " + std::to_string(n) + "?\nThe old one is full.";
  data["options"] = Json::array({"sqlite", "postgres", "wait"});
  data["context"] = Json{{"blocked_because", "the shard is full"}, {"reversible", "costly"}};
  data["blocks"] = Json::array({"n-" + std::to_string(n)});
  data["node"] = "n-" + std::to_string(n);
  data["asker"] = "w" + std::to_string(n % 40);
  data["session_id"] = "s-" + std::to_string(n % 40);
  Json env{{"ts", "2026-01-01T00:00:00.000Z"}, {"type", "operator_question"}, {"source", "target"}, {"data", data}};
  return jiv::json_text::compact_dumps(env, false);
}

std::string answer(int n) {
  Json data{{"item_id", id_of("q-", n)}, {"sink", "mux"},          {"option", 1},
            {"words", ""},              {"done", false},          {"authority", "sink"},
            {"attested_by", "mux"},     {"superseded", false}};
  Json env{{"ts", "2026-01-02T00:00:00.000Z"}, {"type", "attention_answer"}, {"source", "daemon"}, {"data", data}};
  return jiv::json_text::compact_dumps(env, false);
}

std::string closed(int n) {
  Json data{{"question_id", id_of("q-", n)}, {"answer", "sqlite"}, {"closed_by", "mux"}};
  Json env{{"ts", "2026-01-02T00:00:00.000Z"}, {"type", "operator_question_closed"}, {"source", "target"},
           {"data", data}};
  return jiv::json_text::compact_dumps(env, false);
}

std::string loop_row(int n) {
  Json data{{"session_id", "s-" + std::to_string(n % 40)}, {"decision", "allow"}, {"intent", "none"},
            {"ci", "PENDING"}, {"pr_state", "OPEN"}, {"reviewed", false}, {"fires", n % 7}, {"turn", n}};
  Json env{{"ts", "2026-01-01T00:00:00.000Z"}, {"type", "loop_check"}, {"source", "target"}, {"data", data}};
  return jiv::json_text::compact_dumps(env, false);
}

// The baseline's child: every line of the three journals read and parsed once.
int read_and_parse(const std::vector<std::string>& journals) {
  std::size_t objects = 0;
  for (const auto& j : journals) {
    std::ifstream in(j, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      auto v = Json::parse(line, nullptr, false);
      objects += v.is_object();
    }
  }
  return objects == static_cast<std::size_t>(kRows) ? 0 : 1;
}

double only(const Stats& s) { return s.p50; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--read-and-parse") return read_and_parse({argv[2], argv[3], argv[4]});

  const fs::path home = fs::path(jiv::bench::scratch_dir()) / ("needs-items-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "repo");
  jiv::bench::point_home_at(home.string());
  const fs::path agents = jiv::paths::AgentsHome::from_env().path();
  fs::create_directories(agents);
  const std::vector<fs::path> journals = jiv::needs::question_journals(agents.parent_path(), home / "repo");

  // The space journal holds the questions among the loop's rows, the state
  // root's journal the rest of the loop's rows, the questions journal a copy
  // of every tenth question with its answer and every twentieth close.
  std::vector<std::string> space, state, index;
  for (int i = 0; i < kQuestions; ++i) {
    space.push_back(question(i));
    if (i % 10 == 0) {
      index.push_back(question(i));
      index.push_back(answer(i));
    }
    if (i % 20 == 0) index.push_back(closed(i));
  }
  const int others = kRows - static_cast<int>(space.size() + index.size());
  for (int i = 0; i < others; ++i) (i % 2 ? space : state).push_back(loop_row(i));
  // Each journal as its writers leave it: the JSONL file, imported into its store.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& rows = k == 0 ? space : k == 1 ? state : index;
    fs::create_directories(journals[k].parent_path());
    std::string text;
    for (const auto& row : rows) text += row + "\n";
    std::ofstream(journals[k], std::ios::binary) << text;
    if (auto imported = jiv::event_store::import_all(journals[k]); !imported) {
      std::fprintf(stderr, "needs_items_bench: seeding failed: %s\n", imported.error().message().c_str());
      return 1;
    }
  }

  const std::string agents_bin = jiv::bench::bin_dir() + "/jiv-agents";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The items view reads its working directory's journals.
  if (chdir((home / "repo").c_str()) != 0) return 1;
  const std::vector<std::string> baseline_argv = {"--read-and-parse", journals[0].string(), journals[1].string(),
                                                  journals[2].string()};
  // A side that fails fast would time as a fast one: each is run once first
  // and its answer checked. Every question is an item but the closed ones;
  // the baseline child exits 0 only when it parsed every row.
  const std::size_t want_items = kQuestions - (kQuestions + 19) / 20;
  std::string failed;
  auto view = jiv::bounded_cmd::output_with_timeout_result(jiv::bounded_cmd::Command(agents_bin, {"needs", "--items"}),
                                                           600);
  if (!view || !view->success()) {
    failed = "needs --items did not exit 0";
  } else {
    const Json doc = Json::parse(view->out, nullptr, false);
    const auto found = doc.is_object() && doc.contains("items") && doc["items"].is_array() ? doc["items"].size() : 0;
    if (found != want_items)
      failed = "needs --items listed " + std::to_string(found) + " items, not " + std::to_string(want_items);
  }
  if (failed.empty()) {
    auto parsed = jiv::bounded_cmd::output_with_timeout_result(jiv::bounded_cmd::Command(self, baseline_argv), 600);
    if (!parsed || !parsed->success()) failed = "the baseline did not parse " + std::to_string(kRows) + " rows";
  }
  if (!failed.empty()) {
    std::printf("needs --items, fresh process: FAILED: %s\n", failed.c_str());
    fs::remove_all(home);
    return 1;
  }
  std::vector<double> items, baseline;
  for (int r = 0; r < kRuns; ++r) {
    // In turn, so the machine's load falls on both sides alike.
    items.push_back(only(jiv::bench::time_commands({{agents_bin, "needs", "--items"}}, 1)[0]));
    std::vector<std::string> argv = baseline_argv;
    argv.insert(argv.begin(), self);
    baseline.push_back(only(jiv::bench::time_commands({argv}, 1)[0]));
  }
  jiv::bench::report(
      "needs --items, fresh process, 10000 questions in 100000 journal rows, vs a fresh process reading and parsing "
      "the three journals once",
      jiv::bench::summarize(items), jiv::bench::summarize(baseline));
  fs::remove_all(home);
  return 0;
}
