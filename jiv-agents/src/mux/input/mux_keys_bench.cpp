// What typed and pasted bytes cost on their way to the server: a 16 MiB paste
// through the scanner in 4 KiB reads beside copying the same bytes, the mouse
// cut-out over a MiB holding 20000 reports beside a plain search for escapes,
// and one key press through the scanner and dispatch onto a socket beside
// writing that byte to the socket directly; then the same 16 MiB pasted end to
// end into a pane of the real server through jiv, beside tmux's paste-buffer of
// the same text into the same kind of pane, each until the pane says it has it,
// and beside the same paste typed through the floor of the attach road
// (mux/pty/testing/floor): the threads the design fixes as threads, the rest as
// tasks co-scheduled as a multi-threaded runtime runs them, doing nothing but
// hand the bytes on: the least a client on that road can take.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/pty/testing/floor/handoff_floor.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/input/dispatch.h"
#include "mux/input/mouse.h"
#include "mux/input/scanner.h"
#include "mux/view/view.h"

namespace {

using namespace jiv;

constexpr size_t kPaste = 16u << 20, kRead = 4096;
using Clock = std::chrono::steady_clock;
using jiv::mux_pty::testing::TermHarness;

// Each side pastes this many times into its one pane; its figure is the median.
// A single paste swings by a third between runs on a shared machine.
constexpr int kPastes = 5;

// A pane that reads exactly `bytes` raw bytes `kPastes` times, saying so after
// each at the start of a line of its own (a raw terminal has no carriage return
// of its own, and a mark that wraps is never seen whole).
std::string pane_script(const std::string& dir, const std::string& name, size_t bytes) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\nstty raw -echo\necho READY-MARK\nfor i in 1 2 3 4 5; do head -c " << bytes
                      << " >/dev/null; printf '\\r\\nPASTE-DONE-%s\\r\\n' $i; done\nexec cat\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string done_mark(int i) { return "PASTE-DONE-" + std::to_string(i + 1); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The times of the pastes `paste` makes and `done` sees arrive, one after the
// other; none when one of them never arrives.
using Times = std::vector<double>;
template <class Paste, class Done>
Times paste_times(Paste paste, Done done) {
  Times t;
  for (int i = 0; i < kPastes; ++i) {
    const auto t0 = Clock::now();
    if (!paste() || !done(done_mark(i))) return {};
    t.push_back(ms_since(t0));
  }
  return t;
}

std::optional<double> median(Times t) {
  if (t.empty()) return std::nullopt;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string listed(const Times& t) {
  std::string out;
  for (double v : t) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(v + 0.5));
  return out;
}

// jiv: the paste typed into the outer terminal, bracketed, as a terminal sends it.
Times jiv_paste(const std::string& scratch, const std::string& body) {
  const std::string wrapped = "\x1b[200~" + body + "\x1b[201~";
  const std::string pane = pane_script(scratch, "jiv-pane.sh", wrapped.size());
  auto h = TermHarness::start(24, 80, {bench::bin_dir() + "/jiv", "mux", "attach", "paste"},
                              {{"JIV_MUX_DIR", scratch + "/m-paste"}, {"SHELL", pane}, {"CI", "true"},
                               {"TERM", "xterm-256color"}});
  if (!h || !h->wait_for_screen("READY-MARK", std::chrono::seconds(30))) return {};
  // An unbound chord: dismisses a reattach digest, or rings the bell; the pane gets nothing.
  h->keys("\x02Q");
  h->wait_for_screen("\x01never\x01", std::chrono::milliseconds(300));
  const Times ms = paste_times([&] { return h->keys(wrapped), true; },
                               [&](const std::string& mark) { return h->wait_for_screen(mark, std::chrono::seconds(300)); });
  h->keys("\x02" "d");
  h->wait_exit(std::chrono::seconds(20));
  std::ifstream pidfile(scratch + "/m-paste/paste.pid");
  std::string text;
  if (pidfile >> text) ::kill(std::stoi(text.substr(0, text.find(':'))), SIGKILL);
  return ms;
}

// The floor: the paste typed into its client's outer terminal as jiv's is, into the same pane.
Times floor_paste(const std::string& scratch, const std::string& body, bool redraw) {
  namespace floor = mux_pty::testing::handoff_floor;
  const std::string wrapped = "\x1b[200~" + body + "\x1b[201~";
  const std::string pane = pane_script(scratch, "floor-pane.sh", wrapped.size());
  const std::string sock = scratch + "/floor-paste";
  const pid_t server = floor::start_server(sock, {pane});
  if (server < 0) return {};
  Times ms;
  {
    auto h = TermHarness::start(24, 80, floor::client_argv(sock, redraw), {{"TERM", "xterm-256color"}});
    if (h && h->wait_for_screen("READY-MARK", std::chrono::seconds(30))) {
      h->wait_for_screen("\x01never\x01", std::chrono::milliseconds(300));
      ms = paste_times([&] { return h->keys(wrapped), true; },
                       [&](const std::string& mark) { return h->wait_for_screen(mark, std::chrono::seconds(300)); });
    }
  }
  floor::stop_server(server);
  return ms;
}

// tmux: the same text loaded as a buffer and pasted into the pane of an attached client.
Times tmux_paste(const std::string& scratch, const std::string& body) {
  const std::string sock = scratch + "/tmux-paste", file = scratch + "/paste.txt";
  std::ofstream(file, std::ios::binary) << body;
  const std::string pane = pane_script(scratch, "tmux-pane.sh", body.size());
  if (bench::run_child({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "paste", "-x", "80", "-y",
                        "24", pane}) != 0)
    return {};
  auto h = TermHarness::start(24, 80, {"tmux", "-S", sock, "-f", "/dev/null", "attach", "-t", "paste"},
                              {{"TERM", "xterm-256color"}});
  Times ms;
  if (h && h->wait_for_screen("READY-MARK", std::chrono::seconds(30)) &&
      bench::run_child({"tmux", "-S", sock, "load-buffer", file}) == 0)
    ms = paste_times([&] { return bench::run_child({"tmux", "-S", sock, "paste-buffer", "-r", "-t", "paste"}) == 0; },
                     [&](const std::string& mark) { return h->wait_for_screen(mark, std::chrono::seconds(300)); });
  bench::run_child({"tmux", "-S", sock, "kill-server"});
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto role = mux_pty::testing::handoff_floor::main_if_role(argc, argv)) return *role;
  // The servers' rows feeds start the agents daemon: tied to this process, it
  // ends with the run.
  bench::own_the_daemons();
  // 1. A paste through the scanner, one Input per read.
  std::string paste = "\x1b[200~";
  while (paste.size() < kPaste - 6) paste += "some pasted text, with\x02 a prefix byte inside\n";
  paste.resize(kPaste - 6);
  paste += "\x1b[201~";
  std::vector<char> sink(kRead);
  size_t inputs = 0;
  auto p = bench::time_calls_in_turn(
      {[&] {
         keys::Scanner s;
         for (size_t at = 0; at < paste.size(); at += kRead) {
           auto evs = s.scan(std::string_view(paste).substr(at, kRead), {});
           if (evs.size() != 1) std::abort();
           inputs += evs.size();
         }
       },
       [&] {
         for (size_t at = 0; at < paste.size(); at += kRead) {
           std::memcpy(sink.data(), paste.data() + at, std::min(kRead, paste.size() - at));
           if (sink[0] == 0) std::abort();
         }
       }},
      10);
  bench::report("16 MiB paste through the scanner in 4 KiB reads vs memcpy of the same bytes (goal <= 20x)", p[0], p[1]);

  // 2. The mouse cut-out beside a plain scan for escapes.
  std::string mixed;
  const std::string report = "\x1b[<0;120;40M";
  const size_t filler = (1u << 20) / 20000 - report.size();
  for (int i = 0; i < 20000; ++i) {
    mixed.append(filler, 'k');
    mixed += report;
  }
  std::string carry, rest;
  std::vector<mouse::Report> reports;
  auto m = bench::time_calls_in_turn(
      {[&] {
         rest.clear();
         reports.clear();
         mouse::extract_mouse(carry, mixed, reports, rest);
         if (reports.size() != 20000) std::abort();
       },
       [&] {
         size_t n = 0;
         for (size_t at = mixed.find('\x1b'); at != std::string::npos; at = mixed.find('\x1b', at + 1)) ++n;
         if (n != 20000) std::abort();
       }},
      50);
  bench::report("extract_mouse over 1 MiB with 20000 reports vs a plain scan for ESC (goal <= 5x)", m[0], m[1]);

  // 3. One key press to bytes on the socket beside writing the byte.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  client::View view(40, 120, "bench", client::LayoutView{}, std::string(bench::scratch_dir()) + "/mux-input-bench.json");
  client::DispatchIo io;
  io.send = [&](const proto::ClientMsg& msg) -> Result<void, std::string> {
    auto sent = proto::write_msg_sync(sv[0], msg);
    if (!sent) return Err(sent.error().message());
    return {};
  };
  keys::Scanner s;
  char drain[256];
  auto k = bench::time_calls_in_turn(
      {[&] {
         for (const auto& e : s.scan("a", {}))
           if (!client::dispatch_event(view, io, e)) std::abort();
         if (::read(sv[1], drain, sizeof drain) <= 0) std::abort();
       },
       [&] {
         if (::write(sv[0], "a", 1) != 1) std::abort();
         if (::read(sv[1], drain, sizeof drain) <= 0) std::abort();
       }},
      20000);
  bench::report("a key press through the scanner and dispatch onto the socket vs writing the byte (goal <= 5x at p99)", k[0],
                k[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  std::printf("(%zu inputs)\n", inputs);

  // 4. The paste end to end, beside tmux.
  const std::string scratch = bench::scratch_dir() + "/mux-keys-" + std::to_string(::getpid());
  std::filesystem::create_directories(scratch);
  const std::string body = paste.substr(6, paste.size() - 12);
  const Times our_times = jiv_paste(scratch, body);
  const Times road_times = floor_paste(scratch, body, false);
  const Times redrawn_times = floor_paste(scratch, body, true);
  const bool have_tmux = bench::run_child({"tmux", "-V"}) == 0;
  const Times their_times = have_tmux ? tmux_paste(scratch, body) : Times{};
  const auto ours = median(our_times), road = median(road_times), redrawn = median(redrawn_times),
             theirs = median(their_times);
  std::printf("(each paste figure the median of %d pastes into one pane, ms: jiv %s; floor %s; redrawing floor %s; "
              "tmux %s)\n",
              kPastes, listed(our_times).c_str(), listed(road_times).c_str(), listed(redrawn_times).c_str(),
              listed(their_times).c_str());
  if (!ours) {
    std::puts("16 MiB paste end to end: the jiv run did not finish");
  } else if (!theirs) {
    std::printf("16 MiB paste end to end through jiv: %.1f ms (tmux not available or its run did not finish)\n", *ours);
  } else {
    std::printf("16 MiB paste end to end, jiv vs tmux paste-buffer into the same pane (goal <= 1x): %.1f ms vs %.1f ms | "
                "ratio %.2fx\n",
                *ours, *theirs, *ours / *theirs);
  }
  if (!road) {
    std::fprintf(stderr, "bench_mux_keys: the floor's paste never reached its pane\n");
    return 1;
  }
  const char* floor_label =
      "16 MiB paste end to end through the attach road's floor (the client's standard-input reader and the pane's "
      "writer and reader as threads of their own, as the design fixes them; the rest as tasks one worker a side runs)";
  if (theirs) {
    std::printf("%s vs tmux paste-buffer: %.1f ms vs %.1f ms | ratio %.2fx\n", floor_label, *road, *theirs,
                *road / *theirs);
  } else {
    std::printf("%s: %.1f ms\n", floor_label, *road);
  }
  if (ours)
    std::printf("16 MiB paste end to end, jiv vs that floor: %.1f ms vs %.1f ms | ratio %.2fx\n", *ours, *road,
                *ours / *road);
  if (ours && theirs)
    std::printf("16 MiB paste end to end: jiv %.1f ms, floor %.1f ms, tmux %.1f ms; the floor is %s tmux\n", *ours,
                *road, *theirs, *road > *theirs ? "above" : "not above");
  // The client redraws after every chunk it reads, and a redraw of a screen the
  // chunk did not change still writes the cursor's hide, place and show.
  if (!redrawn) {
    std::fprintf(stderr, "bench_mux_keys: the redrawing floor's paste never reached its pane\n");
    return 1;
  }
  const char* redrawn_label =
      "16 MiB paste end to end through that floor with the unchanged redraw after every chunk";
  if (theirs)
    std::printf("%s vs tmux paste-buffer: %.1f ms vs %.1f ms | ratio %.2fx\n", redrawn_label, *redrawn, *theirs,
                *redrawn / *theirs);
  else
    std::printf("%s: %.1f ms\n", redrawn_label, *redrawn);
  if (ours)
    std::printf("16 MiB paste end to end, jiv vs that redrawing floor: %.1f ms vs %.1f ms | ratio %.2fx\n", *ours,
                *redrawn, *ours / *redrawn);
  return 0;
}
