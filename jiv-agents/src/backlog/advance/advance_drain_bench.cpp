// A drain of an epic with 100 ready children in a graph of 10,000 nodes, the
// spawn stand-in answering at once, beside its floor in the same run: per node
// one stand-in `agents spawn`, one read of all node rows (the worked overlay),
// one failure-event query and one claim acquire and release; once per drain one
// probe of the spawn gate, one read of the rows and one ready selection.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/advance/caps.h"
#include "backlog/advance/drain.h"
#include "backlog/advance/verb.h"
#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

constexpr int kNodes = 10000;
constexpr int kChildren = 100;
const std::string kEpic = "ab-e00001";

std::string child_id(int i) { return fmt::format("ab-c{:05x}", i + 0x10000); }

bool seed(const fs::path& graph) {
  jiv::graph_store::Rows rows;
  const std::string now = jiv::time_text::now_rfc3339_ms();
  rows.push_back(Json{{"id", kEpic}, {"title", "the epic"}, {"status", "ready"}, {"type", "epic"}, {"project", "proj"}});
  for (int i = 0; i < kChildren; ++i)
    rows.push_back(Json{{"id", child_id(i)},
                        {"title", fmt::format("child {}", i)},
                        {"status", "ready"},
                        {"type", "task"},
                        {"parent", kEpic},
                        {"model", "opus"},
                        {"project", "proj"},
                        {"difficulty", "low"},
                        {"priority", "p2"},
                        {"created_at", now},
                        {"touched_at", now}});
  for (int i = kChildren + 1; i < kNodes; ++i)
    rows.push_back(Json{{"id", fmt::format("ab-{:06x}", i + 0x100000)},
                        {"title", fmt::format("node {}", i)},
                        {"status", i % 3 == 0 ? "ready" : "done"},
                        {"type", "task"},
                        {"project", "proj"},
                        {"priority", fmt::format("p{}", i % 4)},
                        {"created_at", now},
                        {"touched_at", now}});
  jiv::graph_store::apply_defaults(rows, false);
  jiv::graph_store::MutationStep step =
      [&](jiv::graph_store::Rows& all) -> jiv::Result<jiv::graph_store::StepAnswer, jiv::graph_store::StoreError> {
    all = std::move(rows);
    return jiv::graph_store::StepAnswer::write;
  };
  return static_cast<bool>(jiv::graph_store::mutate_rows(graph, std::chrono::seconds(60), std::nullopt, nullptr, step));
}

// A home of its own for one drain: the seeded graph, the fleet room for every
// child, the stand-ins' directories.
bool fresh_home(const fs::path& home) {
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home / "work");
  fs::create_directories(home / ".jiv");
  jiv::bench::point_home_at(home.string());
  ::setenv("JIV_EVENTS_PATH", (home / "out/events.jsonl").c_str(), 1);
  ::setenv("JIV_FAKE_DIR", (home / "fake").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (home / "claude").c_str(), 1);
  ::setenv("CLAUDE_DIR_OVERRIDE", (home / "claude").c_str(), 1);
  std::ofstream(home / ".jiv/config.toml") << "[agents]\nmax_live = 1000\n";
  fs::create_directories(home / "work/.jiv");
  fs::create_directories(home / "proj");
  std::ofstream(home / "work/.jiv/config.toml") << "[work.projects]\nproj = {path = \"" << (home / "proj").string()
                                                << "\"}\n";
  fs::current_path(home / "work");
  return seed(jiv::backlog::settings::graph_path());
}

// Runs argv to its end with its standard output into `out` (when given); its exit status.
int run_to_end(const std::vector<std::string>& argv, const std::string& in_path, std::string* out) {
  int pipefd[2] = {-1, -1};
  if (out && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int pid = jiv::bench::spawn_child(argv, in, out ? pipefd[1] : -1);
  if (in >= 0) ::close(in);
  if (out) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One drain in this process; the count it dispatched, or -1.
long drain_once(const jiv::backlog::advance_verb::Budget& room) {
  jiv::backlog::advance_verb::Args args;
  args.epic = kEpic;
  jiv::backlog::advance_verb::DrainHooks hooks;
  hooks.budget = [&room] { return room; };
  auto report = jiv::backlog::advance_verb::drain(args, hooks);
  if (!report || !(*report)["dispatched"].is_array()) return -1;
  return static_cast<long>((*report)["dispatched"].size());
}

int run(const fs::path& scratch) {
  const fs::path home = scratch / "home";
  ::setenv("JIV_AUTO_CONTINUE", "1", 1);
  ::setenv("JIV_BIN", jiv::testing::fake_bin("jiv").c_str(), 1);
  ::setenv("JIV_CLAUDE_BIN", jiv::testing::fake_bin("claude").c_str(), 1);
  ::setenv("FAKE_CLAUDE_AGENTS_JSON", R"({"agents":[]})", 1);
  ::setenv("FAKE_JIV_SPAWN_MODE", "receipt", 1);
  // The room is fixed: the spawn gate's probe reads the machine's memory and
  // the fleet's CPU share, and a busy machine would leave no room to measure.
  // The probe is still paid once per drain, on both sides.
  jiv::backlog::advance_verb::Budget room;
  room.fleet = 1000;

  // The stand-in spawn as the drain runs it, with the prompt on its standard input.
  const fs::path prompt = scratch / "prompt.txt";
  fs::create_directories(scratch);
  std::ofstream(prompt) << "work on the node\n";
  const std::vector<std::string> spawn{jiv::testing::fake_bin("jiv").string(), "agents", "spawn", "--prompt-file", "-"};

  const int runs = jiv::bench::rounds(5);
  std::vector<double> subject, floor;
  for (int r = 0; r < runs; ++r) {
    if (!fresh_home(home)) return 1;
    auto t0 = std::chrono::steady_clock::now();
    (void)jiv::backlog::advance_verb::budget();
    const long dispatched = drain_once(room);
    subject.push_back(micros_since(t0));
    // The figure means something only when every child was dispatched.
    if (dispatched != kChildren) {
      std::fprintf(stderr, "drain bench: the drain dispatched %ld of %d children\n", dispatched, kChildren);
      return 1;
    }

    const fs::path journal = home / "out/events.jsonl";
    t0 = std::chrono::steady_clock::now();
    (void)jiv::backlog::advance_verb::budget();
    auto rows = jiv::backlog::advance_verb::rows();
    if (!rows) return 1;
    (void)jiv::backlog::advance_verb::ready(*rows, std::nullopt, kEpic);
    for (int i = 0; i < kChildren; ++i) {
      if (run_to_end(spawn, prompt.string(), nullptr) != 0) return 1;
      (void)jiv::backlog::advance_verb::rows();
      (void)jiv::event_store::query_events(journal, jiv::event_store::EventQuery::of_types({"advance_failed"}));
      jiv::claims::AcquireOpts o;
      o.ttl_ms = 180000;
      const std::string key = "dispatch:" + child_id(i);
      (void)jiv::claims::acquire_with_session_witness(key, "advance:bench", o, nullptr);
      (void)jiv::claim_store::release(key, "advance:bench", std::nullopt, std::nullopt);
    }
    floor.push_back(micros_since(t0));
  }
  jiv::bench::report("backlog advance --epic, 100 ready children in 10000 nodes", jiv::bench::summarize(subject),
                     jiv::bench::summarize(floor));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The drain runs its own program for some of its children; in this process
  // that is this benchmark, which hands them on to the real program (one exec
  // more per such child, counted against the drain).
  if (argc > 1) {
    const std::string agents = jiv::bench::bin_dir() + "/jiv-agents";
    argv[0] = const_cast<char*>(agents.c_str());
    ::execv(agents.c_str(), argv);
    return 127;
  }
  // Absolute before the drain's home becomes the working directory.
  ::setenv("JIV_BIN_DIR", jiv::bench::bin_dir().c_str(), 1);
  const fs::path scratch = fs::path(jiv::bench::scratch_dir()) / fmt::format("jiv-drain-bench-{}", ::getpid());
  const int code = run(scratch);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return code;
}
