// One tick of the reader-cost sampler over this machine's processes (the
// listing, each process's words and CPU time, the classes, the load and the
// bucket push), beside its floor: one pass that lists /proc and reads each
// process's stat and cmdline files once, doing nothing with them. Goal: at
// most 1.5x, classification and bucketing adding little to the reads.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/testkit/bench_util.h"
#include "fleet/reader_cost/reader_cost.h"

namespace {

std::size_t read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

std::size_t floor_pass() {
  std::size_t bytes = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    bytes += read_whole(dir + "/stat");
    bytes += read_whole(dir + "/cmdline");
  }
  ::closedir(d);
  return bytes;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  namespace rc = jiv::reader_cost;
  const rc::Probe probe = rc::live_probe();
  rc::BucketAccumulator acc(probe.wall_ms());
  double last_load = 0;
  std::uint64_t unreadable = 0;
  std::size_t rows = 0, bytes = 0;
  const auto times = time_calls_in_turn(
      {[&] {
         auto s = rc::scan(probe, last_load, unreadable);
         rows = s.rows.size();
         acc.push(s);
       },
       [&] { bytes += floor_pass(); }},
      rounds(200));
  if (rows == 0 || bytes == 0) {
    std::fprintf(stderr, "reader cost bench: no process could be read\n");
    return 1;
  }
  report("reader-cost tick over " + std::to_string(rows) + " processes, vs one read of each stat and cmdline",
         times[0], times[1]);
  return 0;
}
