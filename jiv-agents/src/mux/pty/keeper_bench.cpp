// Output throughput of a keeper pane (the program's terminal in a keeper process,
// its output framed to the server over the keeper socket) beside the same program
// on a local pane, both drained from the server's pane channel until the exit notice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/testkit/bench_util.h"
#include "mux/pty/keeper.h"

namespace mp = jiv::mux_pty;

namespace {

// od -v writes every line, so the program writes about 4.4 bytes per input byte.
const std::vector<std::string> kProgram = {"sh", "-c", "head -c 20M /dev/zero | od -v"};

struct Run {
  double seconds = 0;
  uint64_t bytes = 0;
};

Run drain(mp::PaneChannels& ch, std::chrono::steady_clock::time_point start, std::string initial = {}) {
  Run r;
  r.bytes = initial.size();
  for (;;) {
    if (auto m = ch.output->try_recv()) {
      r.bytes += m->second.bytes.size();
      continue;
    }
    if (ch.exits->try_recv()) {
      while (auto m = ch.output->try_recv()) r.bytes += m->second.bytes.size();
      break;
    }
    auto m = ch.output->recv();  // wakes on the next chunk; the exit notice follows the last one
    if (m) r.bytes += m->second.bytes.size();
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// The exit notice comes on its own queue; a waiting recv on the output queue is
// woken by closing it once the notice is in.
Run local_once() {
  mp::PaneChannels ch;
  ch.exits->on_ready([out = ch.output] { out->close(); });
  auto start = std::chrono::steady_clock::now();
  auto p = mp::LocalPty::spawn_cmd_with_permit(kProgram, 24, 80, std::nullopt, "bench", 1, ch, {});
  if (!p) {
    std::fprintf(stderr, "local pane: %s\n", p.error().text().c_str());
    return {};
  }
  return drain(ch, start);
}

// Each round's keeper is a pane of its own: a keeper outlives the pane that
// started it, so a second keeper of the same pane would meet the first one's socket.
Run keeper_once(uint64_t pane) {
  mp::PaneChannels ch;
  ch.exits->on_ready([out = ch.output] { out->close(); });
  auto start = std::chrono::steady_clock::now();
  auto p = mp::PtyShell::spawn_cmd_keeper_with_permit(jiv::bench::bin_dir() + "/jiv-agents-worker", kProgram, 24, 80,
                                                      std::nullopt, "bench", pane, ch, {});
  if (!p) {
    std::fprintf(stderr, "keeper pane: %s\n", p.error().text().c_str());
    return {};
  }
  return drain(ch, start, p->second);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> local, keeper;
  uint64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    Run l = local_once();
    Run k = keeper_once(2 + static_cast<uint64_t>(i));
    if (l.seconds <= 0 || k.seconds <= 0) return 1;
    bytes = l.bytes;
    local.push_back(static_cast<double>(l.bytes) / l.seconds);
    keeper.push_back(static_cast<double>(k.bytes) / k.seconds);
  }
  const double l = median(local), k = median(keeper);
  std::printf("keeper pane output (%llu bytes of od -v): keeper %.0f MB/s | local pane %.0f MB/s | ratio %.2fx (goal >= 0.8x)\n",
              static_cast<unsigned long long>(bytes), k / 1e6, l / 1e6, k / l);
  return 0;
}
