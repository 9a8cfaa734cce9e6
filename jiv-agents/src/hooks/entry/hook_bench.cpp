// Start-to-exit cost of the hook verbs beside a trivial process: they run on
// every tool call and every stop of every agent.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs argv with standard input from `input_file` and the other streams to /dev/null.
void run_with_input(const std::vector<std::string>& argv, const std::string& input_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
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

// The floor of a hook that journals: a process that opens a store, commits one
// row with the journal's durability (WAL, synchronous FULL, BEGIN IMMEDIATE)
// and closes it, which checkpoints the row into the store file as the last
// close of an event store does.
int durable_insert(const char* db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  int rc = sqlite3_exec(db,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE IF NOT EXISTS t (seq INTEGER PRIMARY KEY, line TEXT NOT NULL);"
                        "BEGIN IMMEDIATE; INSERT INTO t (line) VALUES ('{}'); COMMIT;",
                        nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--durable-insert") return durable_insert(argv[2]);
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
  write(root / "held.json", "{\"session_id\":\"S1\",\"transcript_path\":\"" + transcript.string() + "\",\"cwd\":\"" +
                                work.string() + "\"}");
  const std::string jiv = bin_dir() + "/jiv-agents";
  const int runs = 100;
  auto trivial = time_calls([&] { run_with_input({"/bin/true"}, (root / "empty.json").string()); }, runs);
  auto unknown = time_calls([&] { run_with_input({jiv, "hook", "Stop"}, (root / "empty.json").string()); }, runs);
  auto empty = time_calls([&] { run_with_input({jiv, "hook", "stop"}, (root / "empty.json").string()); }, runs);
  auto visitor = time_calls([&] { run_with_input({jiv, "hook", "stop"}, (root / "visitor.json").string()); }, runs);
  auto held = time_calls([&] { run_with_input({jiv, "hook", "stop"}, (root / "held.json").string()); }, runs);
  auto verb = [&](const std::vector<std::string>& words, const std::string& input) {
    std::vector<std::string> argv = {jiv, "hook"};
    argv.insert(argv.end(), words.begin(), words.end());
    return time_calls([&] { run_with_input(argv, (root / input).string()); }, runs);
  };
  struct Row {
    const char* label;
    std::vector<std::string> words;
    const char* input;
    bool journals = false;  // commits to an event store on this payload
  } rows[] = {
      {"hook pipe-guard (refusing) vs /bin/true", {"pipe-guard"}, "bash.json", true},
      {"hook bin-install-guard (standard: off) vs /bin/true", {"bin-install-guard"}, "bash.json"},
      {"hook test-run-guard vs /bin/true", {"test-run-guard"}, "bash.json", true},
      {"hook effect-guard (two stores) vs /bin/true", {"effect-guard"}, "bash.json", true},
      {"hook pretooluse-bash (two stores) vs /bin/true", {"pretooluse-bash"}, "bash.json", true},
      {"hook posttooluse-bash vs /bin/true", {"posttooluse-bash"}, "posted.json"},
      {"hook lead-guard (unknown session) vs /bin/true", {"lead-guard"}, "edit.json"},
      {"hook rules --event stop vs /bin/true", {"rules", "--event", "stop"}, "visitor.json"},
      {"hook edit-integrity (untracked file) vs /bin/true",
       {"edit-integrity", (work / "a.txt").string()},
       "empty.json"},
  };
  // Judged against /bin/true, a journaling verb also pays for its store's
  // syncs; this row shows that floor, and the verbs that journal are judged
  // against it too.
  auto insert = time_calls(
      [&] { run_with_input({self_exe(), "--durable-insert", (root / "floor.db").string()}, (root / "empty.json").string()); },
      runs);
  report("one durable SQLite insert in its own process vs /bin/true", insert, trivial);
  report("hook <unknown verb> vs /bin/true", unknown, trivial);
  report("hook stop, empty payload vs /bin/true", empty, trivial);
  report("hook stop, visitor vs /bin/true", visitor, trivial);
  report("hook stop, target held vs /bin/true", held, trivial);
  report("hook stop, empty payload (journals to two stores) vs one durable insert process", empty, insert);
  for (const auto& r : rows) {
    auto stats = verb(r.words, r.input);
    report(r.label, stats, trivial);
    if (!r.journals) continue;
    std::string label = r.label;
    report(label.substr(0, label.find(" vs ")) + " vs one durable insert process", stats, insert);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
