// Cost of one admission: a fresh `jiv-agents spawn-gate` process that runs the
// whole gate for an agent's spawn (fixed checks, the mutex, the machine readings,
// the slot count and the release), beside a fresh process that takes the same
// readings and then runs a fast verb (state-root).
//
// The floor is that fast process with an admission's durable writes added and
// nothing else: the gate mutex taken and dropped in the claim store and both
// audit lines appended to the space's journal, four commits on copies of the two
// stores the gate writes, beside them, opened as every store is (WAL,
// synchronous FULL), each kept open across its two commits as the gate keeps
// them and closed before the fast verb runs. What the admission costs above the
// floor is the gate's own work; the floor itself is what the stores' durability
// asks of a fresh process.
//
// An agent's gate reads the machine it runs on, so the bench fixes the gate's own
// inputs instead, to take the same road on every run whatever the machine's load:
// the outside CPU instrument the gate runs when one is on PATH is a stand-in that
// admits for the admission and holds for the refusal on the CPU share (which also
// journals the refusal), and the memory floor is one every machine clears.
//
// A probe answer is timed the same way, its CPU share read off the admitting
// stand-in as the admission's is (off /proc the 1-minute load of a busy machine
// would refuse it), beside a fresh process that reads /proc/meminfo, /proc/stat,
// /proc/loadavg and the persisted capacity snapshot, takes one answer of that
// stand-in, then runs the fast verb.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "spawn/gate/provider_cap.h"
#include "store/store_conn/online_copy.h"
#include "store/store_conn/store_conn.h"

extern char** environ;

namespace {

// The gate's readings: the machine's memory, and one answer of the CPU instrument.
void read_machine() {
  std::ifstream in("/proc/meminfo");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.empty()) std::exit(1);
  pid_t pid = 0;
  const char* argv[] = {"jiv-footprint-cause", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) std::exit(1);
}

// What a probe reads of the machine and of the capacity snapshot, read whole,
// and one answer of the CPU instrument.
void read_probe_inputs(const std::string& snapshot) {
  for (const std::string& f : {std::string("/proc/stat"), std::string("/proc/loadavg"), snapshot}) {
    std::ifstream in(f);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.empty()) std::exit(1);
  }
  read_machine();
}

// One commit of constant SQL on `c`, or the bench fails.
void commit(jiv::store_conn::Conn& c, const char* sql) {
  using jiv::store_conn::Txn;
  auto txn = Txn::begin_immediate(c);
  if (!txn || !c.exec(sql) || !txn->commit()) std::exit(1);
}

// The admission's durable writes on the floor copies named by the environment.
// Both connections close on return, as the gate's kept stores close before it
// exits: the last close of each store checkpoints it and removes its WAL.
void floor_writes() {
  using jiv::store_conn::open_write;
  const char* claims_db = std::getenv("JIV_BENCH_FLOOR_CLAIMS");
  const char* events_db = std::getenv("JIV_BENCH_FLOOR_EVENTS");
  if (!claims_db || !events_db) std::exit(1);
  auto claims = open_write(claims_db);
  auto events = open_write(events_db);
  if (!claims || !events) std::exit(1);
  const std::string now = std::to_string(::time(nullptr) * 1000);
  const std::string event = "INSERT INTO events (event_id, row_hash, ts_ms, type, source, retention_class, line) "
                            "VALUES ('evt:' || hex(randomblob(32)), randomblob(32), " + now + ", ";
  commit(*claims,
         "INSERT INTO claims (key, holder, schema_version, acquired_at, expires_at, pid, host, metadata) VALUES "
         "('gate:spawn', 'spawn-gate:1:bench', 1, 1, 300001, 1, 'vm', '{}')");
  commit(*events, (event + "'claim_acquired', 'jiv-loop', 'ephemeral', '{\"type\":\"claim_acquired\"}')").c_str());
  commit(*claims, "DELETE FROM claims WHERE key = 'gate:spawn'");
  commit(*events, (event + "'claim_released', 'jiv-loop', 'ephemeral', '{\"type\":\"claim_released\"}')").c_str());
}

// Copies the store the gate wrote under `dir` whose file is named `name` to a
// floor copy beside it, and names the copy in `var` for the timed processes.
void floor_copy(const std::string& dir, const std::string& name, const char* var) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() != name) continue;
    fs::path copy = e.path().parent_path() / ("floor-" + name);
    // Through the online backup: the gate leaves its last commits in the store's log.
    if (auto copied = jiv::store_conn::copy_store_file(e.path(), copy); !copied) {
      std::fprintf(stderr, "spawn_gate bench: cannot copy %s: %s\n", e.path().c_str(), copied.error().message().c_str());
      std::exit(1);
    }
    setenv(var, copy.c_str(), 1);
    return;
  }
  std::fprintf(stderr, "spawn_gate bench: no %s under %s\n", name.c_str(), dir.c_str());
  std::exit(1);
}

// CPU time (user and system) of the children waited for so far, in microseconds.
double children_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Wall and CPU times of each command.
struct Row {
  jiv::bench::Stats wall, cpu;
};

// Runs each command once in turn, `runs` times, so that the machine's drift
// falls on every row alike. The CPU time does not count the waits on the disk,
// which dominate the wall time of a loaded machine.
std::vector<Row> interleaved(const std::vector<std::vector<std::string>>& commands, int runs) {
  std::vector<std::vector<double>> wall(commands.size()), cpu(commands.size());
  for (int i = 0; i < runs; ++i)
    for (std::size_t c = 0; c < commands.size(); ++c) {
      double before = children_cpu_us();
      wall[c].push_back(jiv::bench::time_command(commands[c], 1).p50);
      cpu[c].push_back(children_cpu_us() - before);
    }
  std::vector<Row> out;
  for (std::size_t c = 0; c < commands.size(); ++c)
    out.push_back({jiv::bench::summarize(std::move(wall[c])), jiv::bench::summarize(std::move(cpu[c]))});
  return out;
}

// A CPU instrument in `dir` that gives `verdict` on every read.
void write_instrument(const std::string& dir, const std::string& verdict) {
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string program = dir + "/jiv-footprint-cause";
  std::ofstream(program) << fmt::format(
      "#!/bin/sh\necho '{{\"admission\":{{\"verdict\":\"{}\",\"axis\":\"fleet_cpu_share\",\"reason\":\"bench\","
      "\"share_low\":0.95,\"share_high\":0.95,\"ceiling\":0.85}}}}'\n",
      verdict);
  ::chmod(program.c_str(), 0700);
}

void put_first_on_path(const std::string& dir) {
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// One run outside the timing, so a gate that does not take the road the row
// names fails the bench instead of timing something else.
void expect_answer(const std::string& agents, const std::string& payload, const std::vector<std::string>& members) {
  std::string cmd = "'" + agents + "' spawn-gate < '" + payload + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  for (const auto& m : members)
    if (out.find(m) == std::string::npos) {
      std::fprintf(stderr, "spawn_gate bench: expected an answer with %s, got: %s\n", m.c_str(), out.c_str());
      std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  const std::string agents = bin_dir() + "/jiv-agents";
  const std::string scratch = scratch_dir() + "/spawn_gate_bench";
  const std::string payload = scratch + "/payload.json";
  const std::string probe_payload = scratch + "/probe.json";
  const std::string snapshot = scratch + "/home/.jiv/agents/provider-cap/snapshot.json";

  // Helper modes: the process that is timed execs the program, so both sides pay the same start.
  if (argc == 2 && std::string(argv[1]) == "--gate") {
    int fd = ::open(payload.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) return 1;
    execl(agents.c_str(), agents.c_str(), "spawn-gate", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--probe") {
    int fd = ::open(probe_payload.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) return 1;
    execl(agents.c_str(), agents.c_str(), "spawn-gate", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--probe-fast") {
    read_probe_inputs(snapshot);
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--floor") {
    read_machine();
    floor_writes();
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--fast") {
    read_machine();
    execl(agents.c_str(), agents.c_str(), "state-root", static_cast<char*>(nullptr));
    return 1;
  }

  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "/home'").c_str());
  {
    std::ofstream out(payload);
    out << fmt::format(R"({{"mode":"gate","holder_pid":{},"name":"bench","substrate":"pane","no_wait":true,)"
                       R"("hold":false}})",
                       ::getpid());
  }
  const std::string home = scratch + "/home";
  point_home_at(home);
  setenv("JIV_AGENT_SELF", "bench-agent", 1);
  setenv("CI", "1", 1);
  const std::string config = scratch + "/gate.toml";
  std::ofstream(config) << "[agents]\nmin_free_gb = 0.001\nmax_swap_pct = 0\n";
  setenv("JIV_CONFIG", config.c_str(), 1);
  const std::string idle = scratch + "/cpu-idle", busy = scratch + "/cpu-busy";
  write_instrument(idle, "admit");
  write_instrument(busy, "hold");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  const std::string self = self_exe();
  put_first_on_path(idle);
  expect_answer(agents, payload, {R"("status":"admitted")"});
  floor_copy(home, "graph.db", "JIV_BENCH_FLOOR_CLAIMS");
  floor_copy(std::string(std::getenv("JIV_SPACES_DIR")), "events.db", "JIV_BENCH_FLOOR_EVENTS");
  auto rows = interleaved({{self, "--gate"}, {self, "--floor"}, {self, "--fast"}}, 60);
  const Row &gate = rows[0], &floor = rows[1], &fast = rows[2];
  report("spawn-gate admission in a fresh process vs fast verb start-up plus the gate's readings", gate.wall,
         fast.wall);
  report("floor: the admission's durable writes alone in that fast process vs the fast process", floor.wall,
         fast.wall);
  report("spawn-gate admission vs the floor", gate.wall, floor.wall);
  report("CPU time: spawn-gate admission vs the fast process", gate.cpu, fast.cpu);
  report("CPU time: floor vs the fast process", floor.cpu, fast.cpu);

  setenv("PATH", path.c_str(), 1);
  put_first_on_path(busy);
  expect_answer(agents, payload, {R"("status":"refused")"});
  auto refused = time_command({self, "--gate"}, 60);
  auto fast2 = time_command({self, "--fast"}, 60);
  report("spawn-gate refusal on the CPU share (--no-wait) vs fast verb start-up plus the gate's readings", refused,
         fast2);

  // The probe: the admitting instrument first on PATH, a fresh snapshot beside the registry.
  setenv("PATH", path.c_str(), 1);
  put_first_on_path(idle);
  std::ofstream(probe_payload) << R"({"mode":"probe","caller_session":null})";
  jiv::provider_cap::CapSnapshot snap;
  snap.measured_at_epoch = static_cast<std::int64_t>(::time(nullptr));
  snap.measured_at = jiv::provider_cap::epoch_to_rfc3339(snap.measured_at_epoch);
  jiv::provider_cap::persist_snapshot(std::getenv("JIV_AGENTS_HOME"), snap);
  if (!std::filesystem::exists(snapshot)) {
    std::fprintf(stderr, "spawn_gate bench: no snapshot at %s\n", snapshot.c_str());
    return 1;
  }
  expect_answer(agents, probe_payload,
                {R"("verdict":"accepted")", R"("quota_source":"snapshot")", R"("name":"cpu-share")",
                 R"("note":"bench")"});
  auto probe_rows = interleaved({{self, "--probe"}, {self, "--probe-fast"}}, 60);
  report("spawn-gate probe in a fresh process vs fast verb start-up plus the probe's readings and the snapshot",
         probe_rows[0].wall, probe_rows[1].wall);
  report("CPU time: spawn-gate probe vs that fast process", probe_rows[0].cpu, probe_rows[1].cpu);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return 0;
}
