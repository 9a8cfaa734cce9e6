// The pane emulator beside what it stands next to, each figure a ratio from the
// same run: feeding 100 MB of mixed shell output through Pane::feed beside
// libvterm's own screen layer and beside tmux draining the same file into a
// detached pane; a 50x200 frame beside copying its cells; a search over 100000
// lines of 200 columns beside a plain byte search of the same text; the memory of
// 100000 lines of 80 columns beside tmux holding the same history.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <vterm.h>

#include "base/testkit/bench_util.h"
#include "mux/grid/pane.h"

namespace {

using namespace jiv;

// Pane and libvterm get their input in pieces of the same size, so both pay for the same number of
// calls.
constexpr size_t kChunk = 16384;

// `ls -lR`, `seq` and coloured compiler output, in turns, up to `bytes`.
std::string mixed_capture(size_t bytes) {
  std::string out;
  // One turn adds well under 4096 bytes, so the last can overshoot without a reallocation.
  out.reserve(bytes + 4096);
  // The fixed seed gives the same bytes in each run, so figures from different runs can be
  // compared.
  std::mt19937 rng(42);
  uint64_t n = 0;
  while (out.size() < bytes) {
    switch (rng() % 3) {
      case 0:
        out += "./src/dir" + std::to_string(rng() % 100) + ":\r\ntotal 48\r\n";
        for (int i = 0; i < 12; ++i)
          out += "-rw-r--r-- 1 user group " + std::to_string(rng() % 99999) + " Dec 29 04:0" +
                 std::to_string(rng() % 10) + " file_" + std::to_string(rng()) + ".cpp\r\n";
        break;
      case 1:
        for (int i = 0; i < 40; ++i) out += std::to_string(++n) + "\r\n";
        break;
      default:
        for (int i = 0; i < 6; ++i)
          out += "\x1b[1msrc/a" + std::to_string(rng() % 50) + ".cpp:" + std::to_string(rng() % 900) +
                 ":12: \x1b[31merror: \x1b[0m\x1b[1mno matching function for call to 'f(int)'\x1b[0m\r\n"
                 "   12 |   \x1b[32mreturn\x1b[0m f(\x1b[35m42\x1b[0m);\r\n      |          \x1b[1;32m^~~\x1b[0m\r\n";
        break;
    }
  }
  return out;
}

void feed_pane(const std::string& data) {
  // Each call makes and frees a pane, so that cost is in the time, as vterm_new and vterm_free are
  // on the other side.
  vt::Pane p(24, 80);
  for (size_t i = 0; i < data.size(); i += kChunk) p.feed(std::string_view(data).substr(i, kChunk));
  if (p.rows() != 24) std::abort();
}

// Accepts a line that scrolls off and stores nothing, so the libvterm time holds no cost for
// keeping scrollback, while the pane's does.
int sb_push(int, const VTermScreenCell*, void*) { return 1; }

void feed_libvterm(const std::string& data) {
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  // libvterm keeps the pointer to the callbacks and not a copy, so they must outlive the screen.
  static VTermScreenCallbacks cbs{};
  cbs.sb_pushline = sb_push;
  vterm_screen_set_callbacks(screen, &cbs, nullptr);
  vterm_screen_reset(screen, 1);
  for (size_t i = 0; i < data.size(); i += kChunk)
    vterm_input_write(vt, data.data() + i, std::min(kChunk, data.size() - i));
  vterm_free(vt);
}

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// A private server socket inside the scratch directory (tmux leaves the file behind when killed).
std::string tmux_socket(const std::string& scratch, const std::string& what) { return scratch + "/tmux-" + what; }


// Resident memory from a status line such as "VmRSS:   5120 kB": the 6 skips the label, and strtol
// passes over the blanks and stops at the unit. Gives -1 when the process or the line is missing.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The command's standard output; its exit status is dropped. If popen fails the result is empty,
// which atol in the callers reads as 0.
std::string run_out(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// The resident memory of a tmux server whose one pane has drained `file`.
long tmux_rss_after(const std::string& scratch, const std::string& file, const std::string& tag) {
  // An empty configuration file keeps the user's own tmux settings out of the figure.
  const std::string t = "tmux -S " + tmux_socket(scratch, tag) + " -f /dev/null ";
  // tmux applies history-limit to windows made after it is set, so an idle session starts the
  // server and the measured window comes second. Its shell signals done once cat ends, which
  // releases wait-for, and the sleep keeps the pane and its history alive for the reading.
  const std::string cmd = t + "new-session -d -x 80 -y 24 -s idle \\; set -g history-limit 100000 \\; new-window \"cat " +
                          file + "; " + t + "wait -S done; sleep 1000\" && " + t + "wait-for done";
  if (std::system(cmd.c_str()) != 0) return -1;
  const pid_t pid = static_cast<pid_t>(std::atol(run_out(t + "display -p '#{pid}'").c_str()));
  // Must come before kill-server, while the server still holds the history.
  const long kib = pid > 0 ? rss_kib(pid) : -1;
  (void)std::system((t + "kill-server >/dev/null 2>&1").c_str());
  return kib;
}

long self_rss() { return rss_kib(getpid()); }

}  // namespace

// The goals stand in the report labels; main itself does not compare the figures with them.
int main(int argc, char** argv) {
  // The memory figure of a pane is taken in a fresh process of its own.
  if (argc == 3 && std::string(argv[1]) == "--pane-memory") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    // Taken with the input already loaded, so the growth leaves out the file's own bytes.
    const long before = self_rss();
    auto* p = new vt::Pane(24, 80);
    for (size_t i = 0; i < data.size(); i += kChunk) p->feed(std::string_view(data).substr(i, kChunk));
    // The parent uses just the first number, the growth in KiB; the second is the count of history
    // lines.
    std::printf("%ld %u\n", self_rss() - before, p->history());
    return 0;
  }

  // Line buffering shows each result as it comes, even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string scratch = bench::scratch_dir() + "/jiv-pane-bench-" + std::to_string(getpid());
  (void)std::system(("mkdir -p " + scratch).c_str());
  const bool tmux = have_tmux();

  // Feeding.
  const std::string capture = mixed_capture(100u * 1000 * 1000);
  const std::string capture_file = scratch + "/capture";
  // The temporary stream closes at the end of this statement, so the file is complete before tmux
  // or the pane reads it.
  std::ofstream(capture_file, std::ios::binary) << capture;
  auto fed = bench::time_calls_in_turn({[&] { feed_pane(capture); }, [&] { feed_libvterm(capture); }}, 3);
  bench::report("pane feed 100 MB mixed output vs libvterm screen layer (goal <= 1.5x)", fed[0], fed[1]);
  if (tmux) {
    const std::string t = "tmux -S " + tmux_socket(scratch, "feed") + " -f /dev/null ";
    // One timed call covers the server's start, the drain and the shutdown, and the next call
    // starts a new server.
    const std::string drain = t + "new-session -d -x 80 -y 24 \"cat " + capture_file + "; " + t + "wait -S done; sleep 1000\" && " +
                              t + "wait-for done; " + t + "kill-server >/dev/null 2>&1";
    auto vs_tmux = bench::time_calls_in_turn(
        {[&] {
           // The pane reads from the file here, because cat's reading is part of tmux's time.
           std::ifstream in(capture_file, std::ios::binary);
           std::string buf(kChunk, '\0');
           vt::Pane p(24, 80);
           // The last read is usually short and fails, yet gcount still tells how much arrived;
           // without that test the tail would be lost.
           while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
             p.feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
         },
         [&] {
           if (std::system(drain.c_str()) != 0) std::abort();
         }},
        3);
    bench::report("pane feed 100 MB from the file vs tmux 3.3a draining it into a pane (goal <= 1x)", vs_tmux[0],
                  vs_tmux[1]);
  } else {
    std::printf("pane feed vs tmux: skipped, tmux is not installed\n");
  }

  // A frame.
  {
    vt::Pane p(50, 200);
    std::string screen;
    for (int r = 0; r < 50; ++r) {
      // Absolute moves place each row, so no newline is needed and the screen does not scroll. Row
      // 9 starts with ESC [10;1H and colour 31.
      screen += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[3" + std::to_string(r % 8) + "m";
      for (int c = 0; c < 200; ++c) screen.push_back(static_cast<char>('a' + (r + c) % 26));
    }
    p.feed(screen);
    const proto::Frame model = p.frame();
    // Summing the sizes keeps both results in use, so the compiler has no ground to drop the work.
    size_t sink = 0;
    auto framed = bench::time_calls_in_turn({[&] { sink += p.frame().cells.size(); },
                                             [&] {
                                               std::vector<proto::Cell> copy = model.cells;
                                               sink += copy.size();
                                             }},
                                            200);
    if (sink == 0) return 1;
    bench::report("pane frame 50x200 vs copying its 10000 cells (goal <= 3x)", framed[0], framed[1]);
  }

  // A search.
  {
    std::mt19937 rng(3);
    std::string text;
    std::string fed;
    const int lines = 100000;
    for (int i = 0; i < lines; ++i) {
      std::string line(200, ' ');
      for (auto& ch : line) ch = static_cast<char>('a' + rng() % 26);
      if (i % 1000 == 0) line.replace(50, 6, "needle");
      text += line;
      text += '\n';
      // The pane needs CR LF, as a bare LF would not take the cursor back to column 0; the byte
      // search does with LF.
      fed += line;
      fed += "\r\n";
    }
    vt::Pane p(50, 200);
    // Each 200-column line fills its row; the engine wraps and the CR LF ends it.
    for (size_t i = 0; i < fed.size(); i += kChunk) p.feed(std::string_view(fed).substr(i, kChunk));
    size_t found = 0;
    auto searched = bench::time_calls_in_turn({[&] { found = p.scan_matches(U"needle").size(); },
                                               [&] {
                                                 size_t n = 0;
                                                 // The search goes on 6 bytes later, just past the
                                                 // word it found.
                                                 for (size_t at = text.find("needle"); at != std::string::npos;
                                                      at = text.find("needle", at + 6))
                                                   ++n;
                                                 if (n == 0) std::abort();
                                               }},
                                              10);
    std::printf("search found %zu matches in %u lines\n", found, p.history() + p.rows());
    bench::report("pane search 100000 lines x 200 columns vs a plain byte search (goal <= 3x)", searched[0],
                  searched[1]);
  }

  // Memory.
  {
    std::string hist;
    for (int i = 0; i < 100000; ++i) {
      std::string line(80, ' ');
      for (int c = 0; c < 80; ++c) line[c] = static_cast<char>('!' + (i * 7 + c) % 90);
      // One short of the 80 columns, so a row is not filled and no wrap is pending when CR LF
      // comes.
      hist += line.substr(0, 79);
      hist += "\r\n";
    }
    const std::string file = scratch + "/history";
    std::ofstream(file, std::ios::binary) << hist;
    // A new process is used because memory freed by the earlier parts could be taken up again here
    // and hide the growth.
    const std::string ours = run_out(bench::self_exe() + " --pane-memory " + file);
    const long pane_kib = std::atol(ours.c_str());
    if (tmux) {
      const std::string empty = scratch + "/empty";
      std::ofstream(empty, std::ios::binary) << "";
      // A server whose pane drained an empty file gives the base; subtracting it leaves what the
      // history costs.
      const long base = tmux_rss_after(scratch, empty, "mem0");
      const long full = tmux_rss_after(scratch, file, "mem1");
      const long tmux_kib = full - base;
      // The ratio prints as 0.00 when tmux shows no growth, which also avoids a division by zero.
      std::printf("pane memory 100000 lines x 80 columns: pane %ld KiB | tmux history-limit 100000 %ld KiB | ratio %.2fx"
                  " (goal <= 1.5x)\n",
                  pane_kib, tmux_kib, tmux_kib > 0 ? static_cast<double>(pane_kib) / static_cast<double>(tmux_kib) : 0.0);
    } else {
      std::printf("pane memory 100000 lines x 80 columns: pane %ld KiB | tmux: skipped, tmux is not installed\n",
                  pane_kib);
    }
  }
  (void)std::system(("rm -rf " + scratch).c_str());
  return 0;
}
