// The scriptable verbs as a script runs them, whole programs with their start-up,
// beside tmux 3.3a doing the same work on a session with the same panes in the
// same run (skipped with a line when tmux is absent; goal at most 1x each at the
// median): `jiv mux pane ls --json` beside `tmux list-panes -a`, `pane read`
// beside `capture-pane -p`, `pane send --raw` beside `send-keys -l`, `pane split`
// beside `split-window -h` (each new pane closed again, untimed), with the floor of
// both programs answering when no server is there, and the send also beside
// tmux's send after one durable commit, the least a send that is audited costs.
// Then `jiv mux ls` over 50 live sessions beside 50 sequential `Query` round
// trips from one process (goal at most 1.5x), taken in turn as many times as the
// others so one slow round of either side moves the medians little.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/session/testing/bench_scratch.h"
#include "mux/session/testing/wire_client.h"
#include "store/store_conn/testing/durable_floor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using jiv::mux_session::testing::WireClient;

namespace {

constexpr int kRuns = 40;
constexpr int kPanes = 8;
constexpr int kSessions = 50;
constexpr const char* kCommitThenExec = "--durable-commit-then-exec";
jiv::mux_bench::Scratch g;

// Runs argv and gives its standard output.
std::string output_of(const std::vector<std::string>& argv) {
  const std::string path = g.root + "/out.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)jiv::bench::run_child(argv, fd);
  ::close(fd);
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string first_line(std::string s) { return s.substr(0, s.find('\n')); }

// tmux's path, looked up on PATH once: the timed runs exec argv[0] as given, and
// a bare "tmux" there fails at once instead of running tmux.
std::string tmux_path() {
  const std::string found = first_line(output_of({"sh", "-c", "command -v tmux"}));
  return !found.empty() && found[0] == '/' && jiv::bench::run_child({found, "-V"}) == 0 ? found : std::string();
}

struct Server {
  pid_t pid = -1;
  std::string name, sock;
  explicit Server(std::string n) : name(std::move(n)), sock(g.mux + "/" + name + ".sock") {
    pid = jiv::bench::spawn_child({g.jiv, "mux", "server", "--server", name});
  }
  bool ready() const {
    for (int i = 0; i < 500; ++i) {
      if (WireClient::connect(sock, 100ms)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Server() { jiv::bench::end_child(pid, SIGTERM); }
};

// Times `argv`, then (untimed) hands its output to `undo`.
jiv::bench::Stats timed_with_undo(const std::vector<std::string>& argv,
                                  const std::function<void(const std::string&)>& undo) {
  std::vector<double> us;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    const std::string out = output_of(argv);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    undo(out);
  }
  return jiv::bench::summarize(us);
}

void against_tmux(const std::string& tmux_bin, const std::string& pane) {
  const std::string tsock = g.root + "/tmux.sock";
  const std::vector<std::string> t = {tmux_bin, "-S", tsock};
  auto tmux = [&](std::vector<std::string> words) {
    std::vector<std::string> argv = t;
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  };
  if (jiv::bench::run_child(
          tmux({"-f", "/dev/null", "new-session", "-d", "-s", "s", "-x", "200", "-y", "50", "sleep 600"})) != 0) {
    std::printf("mux cli: tmux would not start a session; comparison skipped\n");
    return;
  }
  for (int i = 1; i < kPanes; ++i)
    (void)jiv::bench::run_child(tmux({"split-window", "-t", "s:0", "-l", "2", "sleep 600"}));
  (void)jiv::bench::run_child(tmux({"select-layout", "-t", "s:0", "tiled"}));
  const std::string target = "s:0.0";
  {
    // The floor: both programs started and answered without a server to ask.
    const auto floor = jiv::bench::time_commands({{g.jiv, "mux", "pane", "ls", "--json", "--server", "nosuch"},
                                                  {tmux_bin, "-S", g.root + "/none.sock", "list-panes", "-a"}},
                                                 kRuns);
    jiv::bench::report("mux cli start-up floor: pane ls with no server / tmux with no server", floor[0], floor[1]);
  }
  const auto jiv = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {g.jiv, "mux", "pane"});
    return words;
  };
  const std::vector<std::pair<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>>> pairs = {
      {"pane ls --json / list-panes -a", {jiv({"ls", "--json"}), tmux({"list-panes", "-a"})}},
      {"pane read / capture-pane -p", {jiv({"read", pane}), tmux({"capture-pane", "-p", "-t", target})}},
  };
  for (const auto& [label, argvs] : pairs) {
    const auto s = jiv::bench::time_commands({argvs.first, argvs.second}, kRuns);
    jiv::bench::report("mux cli " + label, s[0], s[1]);
  }
  {
    // A send must leave its audit row durably committed, which tmux never does:
    // the floor is tmux's send from a process that first commits one row with the
    // journal's durability, and the send is judged against tmux and that floor.
    const auto send = tmux({"send-keys", "-l", "-t", target, "x"});
    std::vector<std::string> floor = {jiv::bench::self_exe(), kCommitThenExec, g.root + "/floor.db"};
    floor.insert(floor.end(), send.begin(), send.end());
    const auto s = jiv::bench::time_commands({jiv({"send", pane, "--text", "x", "--raw"}), send, floor}, kRuns);
    jiv::bench::report("mux cli pane send --raw / send-keys -l", s[0], s[1]);
    jiv::bench::report("mux cli send-keys -l after one durable commit / send-keys -l", s[2], s[1]);
    jiv::bench::report("mux cli pane send --raw / send-keys -l after one durable commit", s[0], s[2]);
  }
  const auto ours = timed_with_undo(jiv({"split", pane, "-d", "right"}), [&](const std::string& out) {
    (void)jiv::bench::run_child({g.jiv, "mux", "pane", "kill", first_line(out)});
  });
  const auto theirs = timed_with_undo(tmux({"split-window", "-h", "-P", "-F", "#{pane_id}", "-t", target, "sleep 600"}),
                                      [&](const std::string& out) {
                                        (void)jiv::bench::run_child(tmux({"kill-pane", "-t", first_line(out)}));
                                      });
  jiv::bench::report("mux cli pane split -d right / split-window -h", ours, theirs);
  (void)jiv::bench::run_child(tmux({"kill-server"}));
}

void listing() {
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < kSessions; ++i) servers.push_back(std::make_unique<Server>("s" + std::to_string(i)));
  for (const auto& s : servers)
    if (!s->ready()) {
      std::printf("mux cli: session %s did not come up; listing skipped\n", s->name.c_str());
      return;
    }
  auto queries = [&] {
    for (const auto& s : servers) {
      auto c = WireClient::connect(s->sock, 2s);
      if (!c || !c->send_body("\"Query\"")) return;
      (void)c->read_body(2s);
    }
  };
  const auto s = jiv::bench::time_calls_in_turn({[&] {
                                                   (void)jiv::bench::run_child({g.jiv, "mux", "ls"});
                                                 },
                                                 queries},
                                                kRuns);
  jiv::bench::report("mux cli ls over 50 sessions / 50 Query round trips", s[0], s[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // The send's floor: one durable row committed, then tmux's send in its place.
  if (argc > 3 && std::string_view(argv[1]) == kCommitThenExec) {
    if (jiv::store_conn::testing::durable_logged_insert(argv[2]) != 0) return 1;
    ::execv(argv[3], argv + 3);
    return 127;
  }
  g = jiv::mux_bench::prepare("mux_cli");
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("JIV_AGENTS_DAEMON_BIN", "/bin/false", 1);
  jiv::bench::own_the_daemons();
  {
    Server main("main");
    if (!main.ready()) {
      std::printf("mux cli: the server did not come up\n");
      return 1;
    }
    std::string pane;
    for (int i = 0; i < kPanes; ++i) {
      const std::string id = first_line(output_of({g.jiv, "mux", "pane", "run", "--", "sleep", "600"}));
      if (pane.empty()) pane = id;
    }
    if (pane.empty()) {
      std::printf("mux cli: no pane could be started\n");
      return 1;
    }
    if (const std::string tmux_bin = tmux_path(); !tmux_bin.empty())
      against_tmux(tmux_bin, pane);
    else
      std::printf("mux cli: tmux not installed; the comparison with tmux is skipped\n");
  }
  listing();
  return 0;
}
