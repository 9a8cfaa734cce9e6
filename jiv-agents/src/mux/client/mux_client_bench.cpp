// The attach client as the operator meets it, on a pseudo-terminal the benchmark
// reads directly, beside tmux doing the same work in the same run (each figure
// is skipped with a line when tmux is absent):
// - attach: from starting the client to the pane's text on the outer terminal,
//   against a session already running (goal at most 1.5x), once from a directory
//   in a repository and once from a directory in none;
// - key echo: one key typed into a `cat` pane until it shows on the outer
//   terminal, p50 and p99 over 1000 keys, beside the same keys through the floor
//   of the attach road (mux/pty/testing/floor): the threads the design fixes as
//   threads, the rest as tasks co-scheduled as a multi-threaded runtime runs
//   them, doing nothing but hand the bytes on (goal p50 at most 1.25x that floor,
//   p99 at most 1.5x it, and at most 2x tmux);
// - flood: a pane printing `seq 1 2000000` from the client's start until the end
//   mark after it is on the outer terminal (goal at most 1x), and the client
//   process's own CPU time over that run beside the tmux client's.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "mux/pty/testing/floor/handoff_floor.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAttachRuns = 15;
constexpr int kKeys = 1000;
constexpr int kFloodRuns = 3;

std::string g_scratch, g_jiv;
// Where the clients are started: the directory an attach names as its own.
std::string g_attach_dir;

double micros_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

std::string script(const std::string& name, const std::string& body) {
  const std::string path = g_scratch + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// One program on a 24x80 pseudo-terminal, its output read as it comes.
class Term {
 public:
  Term(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    winsize ws{24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (!g_attach_dir.empty() && ::chdir(g_attach_dir.c_str()) != 0) ::_exit(126);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Term() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  void keys(std::string_view k) { (void)!::write(master_, k.data(), k.size()); }
  // Reads until `text` shows in what arrived after `from`; false after `limit`.
  bool wait_for(std::string_view text, std::size_t from = 0, std::chrono::milliseconds limit = 60s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (out_.find(text, from) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      // Only the tail can still hold a later match: keep memory bounded under a flood.
      if (out_.size() > (1u << 20) && from == 0) out_.erase(0, out_.size() - 4096);
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::size_t seen() const { return out_.size(); }
  // Waits for the program's end (reading its output meanwhile); its CPU time in microseconds.
  double reap() {
    rusage ru{};
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      const pid_t got = ::wait4(pid_, &status, WNOHANG, &ru);
      if (got == pid_) {
        reaped_ = true;
        return ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
      }
      wait_for("\x01never\x01", 0, 10ms);
    }
    ::kill(pid_, SIGKILL);
    ::wait4(pid_, nullptr, 0, &ru);
    reaped_ = true;
    return -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_;
};

// The jiv processes get a state root of their own: what the benchmarks before
// this one left in the run's shared home (a registry of 2,000 rows makes every
// layout an attach receives some 700 KB) is not part of the attach road measured.
std::vector<std::pair<std::string, std::string>> jiv_env(const std::string& mux, const std::string& shell) {
  const std::string home = g_scratch + "/home";
  return {{"JIV_MUX_DIR", mux},
          {"SHELL", shell},
          {"CI", "true"},
          {"TERM", "xterm-256color"},
          {"HOME", home},
          {"JIV_STATE_DIR", home + "/.jiv"},
          {"JIV_AGENTS_HOME", home + "/.jiv/agents"},
          {"JIV_SPACES_DIR", home + "/.jiv/spaces"},
          {"JIV_CLAIMS_ROOT", home + "/.jiv/claims"}};
}

struct Tool {
  // Starts an attached client of session `name` (whose pane runs `program`); nullptr when it cannot.
  std::function<std::unique_ptr<Term>(const std::string& name, const std::string& program)> attach;
  // Starts the session detached, its pane running `program`.
  std::function<void(const std::string& name, const std::string& program)> start;
  std::function<void(const std::string& name)> stop;
  // Leaves an attached client of session `name`, so that it ends by itself.
  std::function<void(const std::string& name, Term& term)> leave = [](const std::string&, Term& term) {
    term.keys("\x02" "d");
  };
};

Tool jiv_tool() {
  Tool t;
  t.attach = [](const std::string& name, const std::string& program) {
    return std::make_unique<Term>(std::vector<std::string>{g_jiv, "mux", "attach", name},
                                  jiv_env(g_scratch + "/m-" + name, program));
  };
  t.start = [t](const std::string& name, const std::string& program) {
    // The first attach starts the server; its detach leaves the session running.
    auto first = t.attach(name, program);
    first->wait_for("READY-MARK");
    first->keys("\x02" "d");
    first->reap();
  };
  t.stop = [](const std::string& name) {
    std::ifstream pidfile(g_scratch + "/m-" + name + "/" + name + ".pid");
    std::string text;
    if (pidfile >> text) ::kill(std::stoi(text.substr(0, text.find(':'))), SIGKILL);
  };
  return t;
}

// The floor serves one attach on its own socket; the client ends when the server does.
Tool floor_tool() {
  namespace floor = jiv::mux_pty::testing::handoff_floor;
  Tool t;
  auto servers = std::make_shared<std::map<std::string, pid_t>>();
  t.attach = [](const std::string& name, const std::string&) {
    return std::make_unique<Term>(floor::client_argv(g_scratch + "/floor-" + name),
                                  std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"}});
  };
  t.start = [servers](const std::string& name, const std::string& program) {
    (*servers)[name] = floor::start_server(g_scratch + "/floor-" + name, {program});
  };
  t.stop = [servers](const std::string& name) {
    floor::stop_server((*servers)[name]);
    (*servers)[name] = -1;
  };
  t.leave = [stop = t.stop](const std::string& name, Term&) { stop(name); };
  return t;
}

Tool tmux_tool() {
  Tool t;
  t.attach = [](const std::string& name, const std::string&) {
    return std::make_unique<Term>(std::vector<std::string>{"tmux", "-S", g_scratch + "/tmux-" + name, "-f", "/dev/null",
                                                           "attach", "-t", name},
                                  std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"}});
  };
  t.start = [](const std::string& name, const std::string& program) {
    jiv::bench::run_child({"tmux", "-S", g_scratch + "/tmux-" + name, "-f", "/dev/null", "new-session", "-d", "-s",
                           name, "-x", "80", "-y", "24", program});
  };
  t.stop = [](const std::string& name) {
    jiv::bench::run_child({"tmux", "-S", g_scratch + "/tmux-" + name, "kill-server"});
  };
  return t;
}

// Attach to a running session until its pane's text is painted, then detach.
std::vector<double> attach_times(const Tool& tool, const std::string& name, int runs) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto term = tool.attach(name, "");
    if (!term->started() || !term->wait_for("READY-MARK")) return {};
    out.push_back(micros_since(t0));
    tool.leave(name, *term);
    term->reap();
  }
  return out;
}

std::vector<double> echo_times(const Tool& tool, const std::string& name) {
  auto term = tool.attach(name, "");
  std::vector<double> out;
  if (!term->wait_for("READY-MARK")) return out;
  std::this_thread::sleep_for(200ms);
  // One key not counted: the first redraw after attaching (a status line's text) could pass for its echo.
  term->keys("z");
  term->wait_for("z", term->seen(), 5s);
  term->wait_for("\x01never\x01", 0, 50ms);
  for (int i = 0; i < jiv::bench::rounds(kKeys); ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const std::size_t from = term->seen();
    const auto t0 = Clock::now();
    term->keys(std::string(1, key));
    if (!term->wait_for(std::string(1, key), from, 5s)) return {};
    out.push_back(micros_since(t0));
    if (i % 60 == 59) {
      term->keys("\r");  // a new line before the pane's line wraps
      term->wait_for("\x01never\x01", 0, 5ms);
    }
  }
  tool.leave(name, *term);
  term->reap();
  return out;
}

struct Flood {
  std::vector<double> wall, cpu;
};

Flood flood(const Tool& tool, const std::string& base, const std::string& program) {
  Flood f;
  for (int i = 0; i < jiv::bench::rounds(kFloodRuns); ++i) {
    const std::string name = base + std::to_string(i);
    const auto t0 = Clock::now();
    std::unique_ptr<Term> term;
    if (program.find("tmux") == std::string::npos) {
      term = tool.attach(name, program);
    } else {
      term = std::make_unique<Term>(std::vector<std::string>{"tmux", "-S", g_scratch + "/tmux-" + name, "-f",
                                                             "/dev/null", "new-session", "-s", name,
                                                             g_scratch + "/flood.sh"},
                                    std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"}});
    }
    if (!term->wait_for("FLOOD-END", 0, 300s)) return {};
    f.wall.push_back(micros_since(t0));
    term->keys("\x02" "d");
    f.cpu.push_back(term->reap());
    tool.stop(name);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto role = jiv::mux_pty::testing::handoff_floor::main_if_role(argc, argv)) return *role;
  g_scratch = jiv::bench::scratch_dir() + "/mux-client-" + std::to_string(::getpid());
  // The first attach starts the agents daemon lazily; tied to this process, it ends with the run.
  jiv::bench::own_the_daemons();
  std::filesystem::create_directories(g_scratch + "/home");
  g_jiv = jiv::bench::bin_dir() + "/jiv";
  const std::string pane = script("pane.sh", "echo READY-MARK; exec cat");
  const std::string flood_sh = script("flood.sh", "seq 1 2000000; echo FLOOD-END; exec cat");
  const bool have_tmux = jiv::bench::run_child({"tmux", "-V"}) == 0;
  const Tool ours = jiv_tool(), theirs = tmux_tool(), road = floor_tool();

  // The session starts from a directory in no repository; an attach from a
  // repository's directory is given a workspace of that repository's own.
  const std::string plain = g_scratch + "/plain", repo = g_scratch + "/repo";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(repo);
  jiv::bench::run_child({"git", "init", "-q", repo});
  g_attach_dir = plain;
  ours.start("att", pane);
  if (have_tmux) theirs.start("att", pane);
  struct Attaches {
    std::vector<double> mine, tmux;
  };
  auto attaches_from = [&](const std::string& dir) {
    g_attach_dir = dir;
    Attaches a;
    for (int i = 0; i < jiv::bench::rounds(kAttachRuns); ++i) {
      // In turn, so a change in the machine's load falls on both alike.
      auto m = attach_times(ours, "att", 1);
      a.mine.insert(a.mine.end(), m.begin(), m.end());
      if (have_tmux) {
        auto t = attach_times(theirs, "att", 1);
        a.tmux.insert(a.tmux.end(), t.begin(), t.end());
      }
    }
    return a;
  };
  const Attaches from_plain = attaches_from(plain), from_repo = attaches_from(repo);
  g_attach_dir = plain;
  const std::vector<double>& mine_attach = from_plain.mine;
  const std::vector<double>& tmux_attach = from_plain.tmux;
  const auto echo_mine = echo_times(ours, "att");
  road.start("att", pane);
  const auto echo_floor = echo_times(road, "att");
  road.stop("att");
  const auto echo_tmux = have_tmux ? echo_times(theirs, "att") : std::vector<double>{};
  ours.stop("att");
  if (have_tmux) theirs.stop("att");

  const Flood flood_mine = flood(ours, "flood", flood_sh);
  const Flood flood_tmux = have_tmux ? flood(theirs, "tflood", "tmux") : Flood{};

  if (mine_attach.empty() || echo_mine.empty() || flood_mine.wall.empty()) {
    std::fprintf(stderr, "bench_mux_client: the jiv client did not reach its pane\n");
    return 1;
  }
  if (echo_floor.empty()) {
    std::fprintf(stderr, "bench_mux_client: the floor's echo never arrived\n");
    return 1;
  }
  const auto f_echo = jiv::bench::summarize(echo_floor);
  const std::string floor_label =
      "key echo through the attach road's floor (threads of their own where the design fixes them: the client's "
      "standard-input reader, the pane's writer and reader; the client's loop and server reader and the server's "
      "connection reader and writer and core as tasks, one worker a side running a woken task at once, as a "
      "multi-threaded runtime does)";
  const auto attach = jiv::bench::summarize(mine_attach), echo = jiv::bench::summarize(echo_mine);
  const auto fwall = jiv::bench::summarize(flood_mine.wall), fcpu = jiv::bench::summarize(flood_mine.cpu);
  const bool repo_ran = !from_repo.mine.empty();
  if (!have_tmux || tmux_attach.empty() || echo_tmux.empty() || flood_tmux.wall.empty()) {
    std::puts("tmux not available: the jiv figures alone");
    jiv::bench::report_one("attach to first painted frame, from a directory in no repository", attach);
    if (repo_ran)
      jiv::bench::report_one("attach to first painted frame, from a repository's directory",
                             jiv::bench::summarize(from_repo.mine));
    jiv::bench::report_one("key echo through a cat pane", echo);
    jiv::bench::report_one(floor_label, f_echo);
    jiv::bench::report("key echo, jiv vs that floor (goal p50 <= 1.25x, p99 <= 1.5x)", echo, f_echo);
    fmt::print("key echo p99 vs the floor {:.2f}x\n", f_echo.p99 > 0 ? echo.p99 / f_echo.p99 : 0.0);
    jiv::bench::report_one("seq 1 2000000 flood to its last line", fwall);
    jiv::bench::report_one("client CPU during the flood", fcpu);
    return 0;
  }
  const auto t_echo = jiv::bench::summarize(echo_tmux);
  jiv::bench::report("attach to first painted frame vs tmux attach, from a directory in no repository (goal <= 1.5x)",
                     attach, jiv::bench::summarize(tmux_attach));
  if (repo_ran && !from_repo.tmux.empty())
    jiv::bench::report("attach to first painted frame vs tmux attach, from a repository's directory (goal <= 1.5x)",
                       jiv::bench::summarize(from_repo.mine), jiv::bench::summarize(from_repo.tmux));
  jiv::bench::report("key echo through a cat pane vs tmux (goal <= 2x)", echo, t_echo);
  fmt::print("key echo p99 ratio vs tmux {:.2f}x\n", t_echo.p99 > 0 ? echo.p99 / t_echo.p99 : 0.0);
  jiv::bench::report(floor_label + " vs tmux", f_echo, t_echo);
  jiv::bench::report("key echo, jiv vs that floor (goal p50 <= 1.25x, p99 <= 1.5x)", echo, f_echo);
  fmt::print("key echo p99 vs the floor {:.2f}x\n", f_echo.p99 > 0 ? echo.p99 / f_echo.p99 : 0.0);
  fmt::print("key echo p50/p99: jiv {:.0f}/{:.0f} us, floor {:.0f}/{:.0f} us, tmux {:.0f}/{:.0f} us; "
             "the floor's p50 is {} tmux's\n",
             echo.p50, echo.p99, f_echo.p50, f_echo.p99, t_echo.p50, t_echo.p99,
             f_echo.p50 > t_echo.p50 ? "above" : "not above");
  jiv::bench::report("seq 1 2000000 flood to its last line vs tmux (goal <= 1x)", fwall,
                     jiv::bench::summarize(flood_tmux.wall));
  jiv::bench::report("client CPU during the flood vs the tmux client", fcpu, jiv::bench::summarize(flood_tmux.cpu));
  std::filesystem::remove_all(g_scratch);
  return 0;
}
