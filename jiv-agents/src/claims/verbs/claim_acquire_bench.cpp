// Cost of taking and giving back one claim through jiv-agents: a fresh
// `claim acquire` process, then a fresh `claim release` process, on a key of a
// machine-wide family backed by a live process.
//
// The floor is what the stores' durability asks of that pair and nothing else:
// two fresh processes, each opening copies of the same two stores the verbs write
// (the claim store and the space's journal, opened as every store is: WAL,
// synchronous FULL), making the pair's four commits between them (claim row in and
// its claim_acquired line, claim row out and its claim_released line), then
// starting jiv-agents for its fast verb, so both sides pay the same process starts.
// Both sides run alone and then eight at a time on distinct keys, contending for
// the same stores. The ratio to two starts of the fast verb alone is printed for
// scale, not judged: the floor itself is several times a trivial process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "store/store_conn/online_copy.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;

namespace {

constexpr int kContenders = 8;

void die(const std::string& what) {
  std::fprintf(stderr, "claim_acquire_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs argv to completion with its output discarded; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  pid_t child = fork();
  if (child == 0) {
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One commit of `sql` on `c`, or the bench fails.
void commit(jiv::store_conn::Conn& c, const std::string& sql) {
  using jiv::store_conn::Txn;
  auto txn = Txn::begin_immediate(c);
  if (!txn || !c.exec(sql) || !txn->commit()) die("a floor commit failed");
}

// Half of the floor in this process: the claim row in (or out) and its journal line.
void floor_half(const fs::path& claims_db, const fs::path& events_db, const std::string& key, bool in) {
  auto claims = jiv::store_conn::open_write(claims_db);
  auto events = jiv::store_conn::open_write(events_db);
  if (!claims || !events) die("the floor stores could not be opened");
  if (in)
    commit(*claims, fmt::format("INSERT INTO claims (key, holder, schema_version, acquired_at, expires_at, pid, host, "
                                "metadata) VALUES ('{}', 'bench', 1, 1, 300001, 1, 'vm', '{{}}')",
                                key));
  else
    commit(*claims, fmt::format("DELETE FROM claims WHERE key = '{}'", key));
  const char* type = in ? "claim_acquired" : "claim_released";
  commit(*events, fmt::format("INSERT INTO events (event_id, row_hash, ts_ms, type, source, retention_class, line) "
                              "VALUES ('evt:' || hex(randomblob(32)), randomblob(32), {}, '{}', 'jiv-loop', "
                              "'ephemeral', '{{\"type\":\"{}\"}}')",
                              ::time(nullptr) * 1000, type, type));
}

// The store under `dir` whose file is named `name`.
fs::path find_store(const fs::path& dir, const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename() == name) return e.path();
  die(fmt::format("no {} under {}", name, dir.string()));
  return {};
}

// A copy of `store` beside it, for the floor to write: through the online backup,
// since the verbs leave their last commits in the store's log.
fs::path floor_copy(const fs::path& store) {
  fs::path copy = store.parent_path() / ("floor-" + store.filename().string());
  if (auto copied = jiv::store_conn::copy_store_file(store, copy); !copied)
    die(fmt::format("cannot copy {}: {}", store.string(), copied.error().message()));
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::vector<std::string> args(argv, argv + argc);

  // Timed modes. `--pair KEY PID`: acquire then release KEY for a claim backed by PID.
  if (argc == 4 && args[1] == "--pair") {
    if (run({agents, "claim", "acquire", args[2], "--holder", "bench", "--pid", args[3]}) != 0) return 1;
    return run({agents, "claim", "release", args[2], "--holder", "bench"}) == 0 ? 0 : 1;
  }
  // `--floor KEY CLAIMS_DB EVENTS_DB`: the pair's commits in two fresh processes.
  if (argc == 5 && args[1] == "--floor") {
    for (bool in : {true, false}) {
      pid_t child = fork();
      if (child == 0) {
        floor_half(args[3], args[4], args[2], in);
        execl(agents.c_str(), agents.c_str(), "version", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    }
    return 0;
  }
  // `--fast`: two starts of the fast verb.
  if (argc == 2 && args[1] == "--fast") {
    for (int i = 0; i < 2; ++i)
      if (run({agents, "version"}) != 0) return 1;
    return 0;
  }
  // `--many PROGRAM WORDS...`: eight runs at once, each on its own key ("{i}" in the words).
  if (argc >= 4 && args[1] == "--many") {
    std::vector<pid_t> children;
    for (int i = 0; i < kContenders; ++i) {
      pid_t child = fork();
      if (child == 0) {
        std::vector<std::string> words;
        for (std::size_t w = 2; w < args.size(); ++w) {
          std::string word = args[w];
          if (auto at = word.find("{i}"); at != std::string::npos) word.replace(at, 3, std::to_string(i));
          words.push_back(word);
        }
        std::vector<char*> cargs;
        for (auto& w : words) cargs.push_back(w.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
      }
      children.push_back(child);
    }
    int failed = 0;
    for (pid_t c : children) {
      int status = 0;
      if (waitpid(c, &status, 0) != c || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed == 0 ? 0 : 1;
  }

  if (argc != 1) die("unknown arguments");
  const fs::path scratch = fs::path(scratch_dir()) / "claim_acquire_bench";
  fs::remove_all(scratch);
  const fs::path home = scratch / "home";
  fs::create_directories(home / "work");
  point_home_at(home.string());
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CLAUDE_SESSION_ID", "CODEX_THREAD_ID",
                        "GEMINI_SESSION_ID", "JIV_AGENT_SELF", "JIV_EVENTS_PATH"})
    unsetenv(v);
  if (::chdir((home / "work").c_str()) != 0) die("no work directory");

  const std::string self = self_exe(), holder_pid = std::to_string(::getpid());
  // One pair outside the timing makes both stores, and fails the bench when the
  // verbs do not take and give back the claim.
  if (run({self, "--pair", "test:bench-warm", holder_pid}) != 0) die("claim acquire and release did not succeed");
  const fs::path claims_db = floor_copy(find_store(home / ".jiv" / "db", "graph.db"));
  const fs::path events_db = floor_copy(find_store(home / ".jiv" / "spaces", "events.db"));
  if (run({self, "--floor", "test:bench-warm", claims_db.string(), events_db.string()}) != 0)
    die("the floor did not run");

  auto one = time_commands({{self, "--pair", "test:bench", holder_pid},
                            {self, "--floor", "test:bench", claims_db.string(), events_db.string()},
                            {self, "--fast"}},
                           40);
  report("claim acquire then claim release through jiv-agents vs the floor of their durable writes (goal <= 1.3x)",
         one[0], one[1]);
  report("floor: the four durable commits in two fresh processes vs two starts of the fast verb (not judged)", one[1],
         one[2]);
  report("claim acquire then claim release vs two starts of the fast verb (not judged)", one[0], one[2]);

  auto many = time_commands({{self, "--many", self, "--pair", "test:bench-{i}", holder_pid},
                             {self, "--many", self, "--floor", "test:bench-{i}", claims_db.string(),
                              events_db.string()}},
                            20);
  report(fmt::format("{} contending claim acquire and release pairs vs {} contending floors (goal <= 1.5x)",
                     kContenders, kContenders),
         many[0], many[1]);
  fs::remove_all(scratch);
  return 0;
}
