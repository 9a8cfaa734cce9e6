// The graph store keeper against the in-process reads and writes it stands in
// for: a warm whole-graph read answered from the cached text, a read that
// misses the cache, a field update, and one run of the one-shot lane.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "graph/keeper_serve/dispatch.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"
#include "graph/writes/maintenance_writes.h"
#include "worker/store_keeper/store_socket.h"

namespace fs = std::filesystem;
namespace sk = jiv::store_keeper;
using jiv::json_text::Json;

namespace {

// Being noreturn, it can end connect_to without a value to return.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store keeper bench: %s\n", what.c_str());
  std::exit(1);
}

// Tries for at least 10 s, 1000 times with a 10 ms pause, because start_keeper returns right after
// the fork, before the keeper can be listening. Each try takes a new socket, as the state of one
// whose connect failed is unspecified.
int connect_to(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaving out the last byte keeps the path terminated, since the address starts zeroed.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("no keeper on " + sock.string());
}

// One exchange; the reply body's size.
std::size_t call(int fd, std::string_view body) {
  if (!sk::write_all(fd, sk::encode(sk::kRequest, body))) die("write");
  char header[5];
  std::size_t got = 0;
  // A stream socket may deliver the 5 header bytes in pieces, so the loop runs until all are
  // there. The tag in the first byte is not looked at; success is judged by the body.
  while (got < 5) {
    ssize_t n = ::recv(fd, header + got, 5 - got, 0);
    if (n <= 0) die("read");
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
  std::string body_in(len, '\0');
  got = 0;
  while (got < len) {
    ssize_t n = ::recv(fd, body_in.data() + got, len - got, 0);
    if (n <= 0) die("read body");
    got += static_cast<std::size_t>(n);
  }
  // A text search stands in for parsing, which on a reply of several megabytes would weigh on the
  // measured time.
  if (body_in.find("\"ok\":true") == std::string::npos) die("reply: " + body_in.substr(0, 300));
  return len;
}

// Returns as soon as the child exists. The idle limit is set in the child, so the bench's own
// environment stays as it was. A failed exec shows up only later, when connect_to gives up.
pid_t start_keeper(const fs::path& graph, const fs::path& sock) {
  std::string worker = jiv::bench::bin_dir() + "/jiv-agents-worker";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("JIV_STORE_KEEPER_IDLE_SECS", "300", 1);
    execl(worker.c_str(), worker.c_str(), "--store-keeper", "--sock", sock.c_str(), "--graph", graph.c_str(),
          static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void stop_keeper(pid_t pid) {
  // SIGKILL ends the keeper without a drain, so it gets no chance to clean up after itself.
  jiv::bench::end_child(pid, SIGKILL);
}

// Runs argv with `input` on its standard input, output discarded.
void run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv wants a null-terminated array of non-const pointers but does not write through them,
    // hence the cast. The strings stay owned by argv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // Waiting for the child puts its whole life, from fork to exit, into the time a caller measures.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

struct Store {
  fs::path graph, sock;
  pid_t keeper = -1;
};

// The rows are on disk before the keeper starts. The keeper may not be listening yet on return, so
// callers go through connect_to, and they must stop it themselves.
Store make_store(const std::string& name, int n) {
  jiv::graph_bench::state_root(name, false);
  Store s;
  s.graph = jiv::graph_store::default_graph_path();
  if (auto err = jiv::graph_bench::write(s.graph, jiv::graph_bench::rows(n, {.tags = true, .sessions = true})))
    die(*err);
  s.sock = sk::store_socket_for(s.graph);
  s.keeper = start_keeper(s.graph, s.sock);
  return s;
}

void warm_reads(int n, int runs) {
  // The size is part of the name, which keeps the two warm runs started by main apart.
  Store s = make_store(fmt::format("keeper-warm-{}", n), n);
  int fd = connect_to(s.sock);
  // This first read is left out of the timings, and its size gives the megabytes in the report.
  std::size_t bytes = call(fd, R"({"id":1,"method":"read"})");  // fills the cache and its text
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] { call(fd, R"({"id":1,"method":"read"})"); },
       [&] {
         auto rows = jiv::graph_store::read_rows(s.graph);
         // The row count is checked so that an incomplete read cannot pass as a fast one.
         if (!rows || rows->size() != static_cast<std::size_t>(n)) die("in-process read");
       }},
      runs);
  // The goal is only text in the label; missing it does not make the bench fail.
  jiv::bench::report(fmt::format("warm spliced read of {} nodes ({:.1f} MB) vs the same rows read in process "
                                 "(goal <= 0.5x)",
                                 n, static_cast<double>(bytes) / 1e6),
                     stats[0], stats[1]);
  ::close(fd);
  stop_keeper(s.keeper);
}

void missed_reads(int n, int runs) {
  Store s = make_store(fmt::format("keeper-miss-{}", n), n);
  int fd = connect_to(s.sock);
  bool flip = false;
  // A write through the keeper drops its cache; the read after it loads again.
  auto drop = [&] {
    // Alternating between "a" and "b" makes each update differ from the one before, so it is a
    // real change of the row.
    flip = !flip;
    // After fmt halves the braces, the request nests fields in the operation's params, and those
    // in the request's params.
    call(fd, fmt::format(R"({{"id":2,"method":"op","params":{{"name":"update_fields","params":{{"node_id":"{}","fields":{{"project":"{}"}}}}}}}})",
                         jiv::graph_bench::node_id(1), flip ? "a" : "b"));
  };
  std::vector<double> miss;
  for (int i = 0; i < runs; ++i) {
    drop();
    // Just one read is timed per drop, because a second one would find the cache filled again. The
    // p50 of a single run is that run's time, and the drop itself stays outside it.
    miss.push_back(jiv::bench::time_calls([&] { call(fd, R"({"id":1,"method":"read"})"); }, 1).p50);
  }
  auto in_process = jiv::bench::time_calls(
      [&] {
        auto rows = jiv::graph_store::read_rows(s.graph);
        if (!rows) die("in-process read");
      },
      runs);
  jiv::bench::report(fmt::format("cache-miss read of {} nodes vs the same rows read in process (goal <= 1.5x)", n),
                     jiv::bench::summarize(miss), in_process);
  // Sixteen readers meeting one miss: one of them loads, the others wait for it.
  std::vector<int> fds;
  // The connections are opened once, ahead of the timing, so connecting is not measured. Each
  // thread needs its own, as replies read by several threads from one socket would get mixed up.
  for (int i = 0; i < 16; ++i) fds.push_back(connect_to(s.sock));
  std::vector<double> crowd;
  for (int r = 0; r < runs; ++r) {
    drop();
    crowd.push_back(jiv::bench::time_calls(
                        [&] {
                          // Starting and joining the threads is inside the timed call, so the
                          // figure is the time until the last of the 16 readers has its reply.
                          std::vector<std::thread> ts;
                          for (int f : fds) ts.emplace_back([f] { call(f, R"({"id":1,"method":"read"})"); });
                          for (auto& t : ts) t.join();
                        },
                        1)
                        .p50);
  }
  jiv::bench::report(fmt::format("16 concurrent cache-miss reads of {} nodes vs one in-process read", n),
                     jiv::bench::summarize(crowd), in_process);
  for (int f : fds) ::close(f);
  ::close(fd);
  stop_keeper(s.keeper);
}

void field_updates(int n, int runs) {
  Store s = make_store(fmt::format("keeper-update-{}", n), n);
  int fd = connect_to(s.sock);
  const std::string node = jiv::graph_bench::node_id(3);
  bool on = false;
  // Both sides flip the same field through the shared flag. Run alternately from false, the keeper
  // writes true, the named write false, the keeper true again, so neither repeats the value
  // already stored.
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] {
         on = !on;
         call(fd, fmt::format(R"({{"id":3,"method":"op","params":{{"name":"update_fields","params":{{"node_id":"{}","fields":{{"mission_active":{}}}}}}}}})",
                              node, on ? "true" : "false"));
       },
       [&] {
         // The flag changes only after the write has succeeded, so it keeps matching what is
         // stored.
         auto r = jiv::backlog::advance_cli::mission_active_at(s.graph, node, !on);
         if (!r) die(r.error());
         on = !on;
       }},
      runs);
  jiv::bench::report(fmt::format("update_fields through the keeper at {} nodes vs the same field written by the "
                                 "named write in process (goal <= 1.5x)",
                                 n),
                     stats[0], stats[1]);
  // The dispatcher's own share: the same request run in this process.
  auto st = jiv::store_exec::fresh_store_state(s.graph, false, std::chrono::seconds(10), std::nullopt);
  // The request has the same form as the one sent to the keeper but passes no socket and no second
  // process. The named write is timed again beside it, so both sides of this report come from the
  // same stretch of the run.
  auto direct = jiv::bench::time_calls_in_turn(
      {[&] {
         on = !on;
         Json r = jiv::graph_keeper::handle_request(
             *st, fmt::format(R"({{"id":3,"method":"op","params":{{"name":"update_fields","params":{{"node_id":"{}","fields":{{"mission_active":{}}}}}}}}})",
                              node, on ? "true" : "false"));
         if (r["ok"] != true) die(r.dump());
       },
       [&] {
         auto r = jiv::backlog::advance_cli::mission_active_at(s.graph, node, !on);
         if (!r) die(r.error());
         on = !on;
       }},
      runs);
  jiv::bench::report(fmt::format("update_fields through the dispatcher in process at {} nodes vs the named write", n),
                     direct[0], direct[1]);
  ::close(fd);
  stop_keeper(s.keeper);
}

void one_shot(int runs) {
  Store s = make_store("keeper-exec", 200);
  // Only the written graph is needed here, so the keeper is stopped before a one-shot process
  // opens the same store.
  stop_keeper(s.keeper);
  std::string worker = jiv::bench::bin_dir() + "/jiv-agents-worker";
  std::string agents = jiv::bench::bin_dir() + "/jiv-agents";
  // Printing a version is the yardstick for starting a program at all. Both sides pay for fork,
  // exec and exit, so what is left is the cost of opening the store and answering one request.
  auto stats = jiv::bench::time_calls_in_turn(
      {[&] {
         run_with_input({worker, "--store-exec", "--graph", s.graph.string()},
                        R"({"id":1,"method":"export_status"})");
       },
       [&] { run_with_input({agents, "version"}, ""); }},
      runs);
  jiv::bench::report("one --store-exec run (export_status) vs jiv-agents version (goal <= 2x)", stats[0], stats[1]);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored by now, so a write to a keeper that has gone fails in call and is reported
  // by die, where the signal would end the bench silently. Larger graphs get fewer runs.
  warm_reads(5000, 30);
  warm_reads(20000, 10);
  missed_reads(10000, 10);
  field_updates(5000, 20);
  one_shot(30);
  return 0;
}
