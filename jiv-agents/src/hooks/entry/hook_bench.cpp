// Start-to-exit cost of the hook verbs beside a trivial process: they run on
// every tool call and every stop of every agent.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "store/store_conn/testing/durable_floor.h"

extern char** environ;

namespace {

using jiv::store_conn::testing::durable_insert;

namespace fs = std::filesystem;

// Every process runs in the bench's own work tree, so a verb that takes its
// place from the working directory finds the same one wherever the bench is
// started (and no repository above it to walk).
std::string g_work_dir;

// Runs argv with standard input from `input_file` and the other streams to /dev/null.
void run_with_input(const std::vector<std::string>& argv, const std::string& input_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!g_work_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, g_work_dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The floor of a hook that only reads a journal: a process that opens the
// store read-only and runs one query, which makes SQLite read the store's
// schema as any first statement on a fresh connection does.
int read_query(const char* db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

// The journal the verbs of the work tree write: the one event store under the
// spaces directory (every process runs in the one work tree).
std::string work_journal(const fs::path& spaces) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(spaces, ec))
    if (fs::exists(e.path() / "events.db")) return (e.path() / "events.db").string();
  return {};
}

// Times each of `calls` `runs` times, taking turns: every round calls each
// once, starting one further along than the round before.
std::vector<jiv::bench::Stats> alternate(const std::vector<std::function<void()>>& calls, int runs) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> micros(calls.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      std::size_t i = (static_cast<std::size_t>(round) + k) % calls.size();
      auto start = Clock::now();
      calls[i]();
      micros[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::vector<jiv::bench::Stats> out;
  for (auto& m : micros) out.push_back(jiv::bench::summarize(std::move(m)));
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--durable-insert") return durable_insert(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--read-query") return read_query(argv[2]);
  fs::path root = fs::path(scratch_dir()) / ("jiv-hook-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("JIV_STATE_DIR", (root / "home/.jiv").c_str(), 1);
  setenv("JIV_AGENTS_HOME", (root / "home/.jiv/agents").c_str(), 1);
  setenv("JIV_SPACES_DIR", (root / "home/.jiv/spaces").c_str(), 1);
  setenv("JIV_CLAIMS_ROOT", (root / "home/.jiv/claims").c_str(), 1);
  for (const char* k : {"CLAUDECODE", "CLAUDE_PLUGIN_ROOT", "CODEX_THREAD_ID", "JIV_EVENTS_PATH", "GLOBAL_EVENTS_PATH"})
    unsetenv(k);
  fs::path work = root / "work";
  fs::path transcript = root / "t" / "S1.jsonl";
  write(work / ".jiv" / "target-state.md", "harness_session_id: S1\njiv_id: N1\n");
  write(transcript, "{}\n");
  write(root / "empty.json", "");
  write(root / "visitor.json", "{\"session_id\":\"V1\",\"cwd\":\"" + work.string() + "\"}");
  write(root / "bash.json", "{\"tool_name\":\"Bash\",\"session_id\":\"S1\",\"cwd\":\"" + work.string() +
                                "\",\"tool_input\":{\"command\":\"make test | tail -3\"}}");
  write(root / "posted.json", "{\"tool_name\":\"Bash\",\"session_id\":\"S1\",\"cwd\":\"" + work.string() +
                                  "\",\"tool_input\":{\"command\":\"make\"},\"tool_response\":{\"exit_code\":0}}");
  write(root / "edit.json", "{\"tool_name\":\"Edit\",\"session_id\":\"S1\",\"cwd\":\"" + work.string() +
                                "\",\"tool_input\":{\"file_path\":\"a.txt\"}}");
  write(work / "a.txt", "text\n");
  g_work_dir = work.string();
  write(root / "held.json", "{\"session_id\":\"S1\",\"transcript_path\":\"" + transcript.string() + "\",\"cwd\":\"" +
                                work.string() + "\"}");
  const std::string jiv = bin_dir() + "/jiv-agents";
  const int runs = 100;
  const std::string empty_input = (root / "empty.json").string();
  auto trivial = [&] { run_with_input({"/bin/true"}, empty_input); };
  // Judged against /bin/true, a verb that journals also pays for its store's
  // syncs; a process committing one row with the journal's durability shows
  // that floor, and the verbs that journal are judged against it too.
  const std::string floor_db = (root / "floor.db").string();
  auto insert = [&] { run_with_input({self_exe(), "--durable-insert", floor_db}, empty_input); };
  struct Row {
    const char* label;
    std::vector<std::string> words;
    const char* input;
    int stores = 0;      // event stores it commits to on this payload
    bool reads = false;  // reads the work tree's journal and writes none
  } rows[] = {
      {"hook <unknown verb>", {"Stop"}, "empty.json"},
      {"hook stop, empty payload", {"stop"}, "empty.json", 2},
      {"hook stop, visitor", {"stop"}, "visitor.json", 2},
      {"hook stop, target held", {"stop"}, "held.json", 2},
      {"hook pipe-guard (refusing)", {"pipe-guard"}, "bash.json", 1},
      {"hook bin-install-guard (standard: off)", {"bin-install-guard"}, "bash.json"},
      {"hook test-run-guard", {"test-run-guard"}, "bash.json", 1},
      {"hook effect-guard (no effect: no approvals store)", {"effect-guard"}, "bash.json", 1},
      {"hook pretooluse-bash", {"pretooluse-bash"}, "bash.json", 2},
      {"hook posttooluse-bash", {"posttooluse-bash"}, "posted.json"},
      {"hook lead-guard (unknown session)", {"lead-guard"}, "edit.json"},
      {"hook rules --event stop", {"rules", "--event", "stop"}, "visitor.json", 0, true},
      {"hook edit-integrity (untracked file)", {"edit-integrity", (work / "a.txt").string()}, "empty.json"},
  };
  bool floor_shown = false;
  for (const auto& r : rows) {
    std::vector<std::string> argv = {jiv, "hook"};
    argv.insert(argv.end(), r.words.begin(), r.words.end());
    const std::string input = (root / r.input).string();
    // The verb and its baselines take turns, so a swing in the machine's load
    // (and the disk's sync times with it) falls on all of them alike.
    std::vector<std::function<void()>> calls = {[&] { run_with_input(argv, input); }, trivial, insert};
    const std::string journal = r.reads ? work_journal(root / "home/.jiv/spaces") : std::string();
    if (!journal.empty()) calls.push_back([&] { run_with_input({self_exe(), "--read-query", journal}, empty_input); });
    auto t = alternate(calls, runs);
    if (!floor_shown) {
      report("one durable SQLite insert in its own process vs /bin/true", t[2], t[1]);
      floor_shown = true;
    }
    report(std::string(r.label) + " vs /bin/true", t[0], t[1]);
    if (t.size() > 3) {
      report("one read-only journal query in its own process vs /bin/true", t[3], t[1]);
      report(std::string(r.label) + " vs one read-only journal query process", t[0], t[3]);
    }
    if (r.stores == 0) continue;
    const char* against = r.stores == 1 ? " vs one durable insert process" : " (two stores) vs one durable insert process";
    report(std::string(r.label) + against, t[0], t[2]);
  }

  // The hooks of every tool call and turn, beside the fast verb in a fresh
  // process. The write gate's generated-file guard asks git for the repository
  // of every target and the gate journals its decisions, so the fast verb, a
  // git process and a durable commit together are its floor.
  write(root / "gate-edit.json", "{\"tool_name\":\"Edit\",\"session_id\":\"S1\",\"cwd\":\"" + work.string() +
                                     "\",\"tool_input\":{\"file_path\":\"" + (work / "a.txt").string() + "\"}}");
  write(root / "turn.json", "{\"session_id\":\"S1\",\"tool_name\":\"Bash\"}");
  write(root / "no-commit.json", "{\"tool_name\":\"Bash\",\"cwd\":\"" + work.string() +
                                     "\",\"tool_input\":{\"command\":\"ls -la\"}}");
  auto fast_verb = [&] { run_with_input({jiv, "state-root"}, empty_input); };
  auto git_top = [&] { run_with_input({"/usr/bin/env", "git", "-C", work.string(), "rev-parse", "--show-toplevel"}, empty_input); };
  struct TurnRow {
    const char* label;
    std::vector<std::string> words;
    const char* input;
    bool git_floor;
  } turn_rows[] = {
      {"hook write-gate, an Edit", {"write-gate"}, "gate-edit.json", true},
      {"hook session-state, no daemon", {"session-state", "--harness", "claude", "PreToolUse"}, "turn.json", false},
      {"hook diff-budget, not a commit", {"diff-budget"}, "no-commit.json", false},
  };
  for (const auto& r : turn_rows) {
    std::vector<std::string> argv = {jiv, "hook"};
    argv.insert(argv.end(), r.words.begin(), r.words.end());
    const std::string input = (root / r.input).string();
    std::vector<std::function<void()>> calls = {[&] { run_with_input(argv, input); }, fast_verb, trivial};
    if (r.git_floor) {
      calls.push_back(git_top);
      calls.push_back(insert);
    }
    auto t = alternate(calls, runs);
    report(std::string(r.label) + " vs state-root", t[0], t[1]);
    report(std::string(r.label) + " vs /bin/true", t[0], t[2]);
    if (r.git_floor) {
      // The gate journals its three decisions in one durable commit.
      const Stats floor = plus(plus(t[1], t[3]), t[4]);
      report("state-root plus one git rev-parse process plus one durable insert process vs state-root", floor, t[1]);
      report(std::string(r.label) + " vs state-root plus one git rev-parse process plus one durable insert process",
             t[0], floor);
    }
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
