// One bus append beside a raw flock and one write of the same line, alone and
// with 16 appenders at once; and the reader of six full generations beside
// reading and parsing the same files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "mail/announce/announce.h"
#include "os/safe_read/safe_read.h"

namespace {

namespace fs = std::filesystem;
using jiv::json_text::Json;

Json sample_line(int n) {
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = "jvmail-0123456789ab";
  line["ts"] = "2026-06-01T12:00:00Z";
  line["thread"] = "jvmail-0123456789ab";
  line["from"] = "ada";
  line["to"] = "bo";
  line["kind"] = "send";
  line["word_count"] = 12;
  line["meta"] = Json{{"n", n}};
  line["body"] = "the build is green again after the cache fix; rerun your branch when you can";
  return line;
}

/// Timings (µs) of `runs` calls of `fn` in each of `procs` processes running at once.
jiv::bench::Stats concurrent(int procs, int runs, const std::function<void()>& fn) {
  std::vector<std::pair<pid_t, int>> kids;
  for (int p = 0; p < procs; ++p) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::vector<double> us;
      us.reserve(runs);
      for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      const auto* bytes = reinterpret_cast<const char*>(us.data());
      size_t left = us.size() * sizeof(double);
      while (left > 0) {
        ssize_t n = ::write(fds[1], bytes, left);
        if (n <= 0) break;
        bytes += n;
        left -= static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    kids.emplace_back(pid, fds[0]);
  }
  std::vector<double> all;
  for (auto [pid, fd] : kids) {
    std::vector<double> us(static_cast<size_t>(runs));
    auto* bytes = reinterpret_cast<char*>(us.data());
    size_t got = 0, want = us.size() * sizeof(double);
    while (got < want) {
      ssize_t n = ::read(fd, bytes + got, want - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    us.resize(got / sizeof(double));
    all.insert(all.end(), us.begin(), us.end());
  }
  return jiv::bench::summarize(std::move(all));
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const fs::path work = fs::path(scratch_dir()) / "bus-bench";
  fs::remove_all(work);
  fs::create_directories(work);

  const fs::path bus = work / "append/messages.jsonl";
  const fs::path raw = work / "raw/messages.jsonl";
  const fs::path chats = work / "chats";
  fs::create_directories(bus.parent_path());
  fs::create_directories(raw.parent_path());
  const Json line = sample_line(1);
  const std::string bytes = jiv::json_text::compact_dumps(line, false) + "\n";
  fs::path raw_lock = raw;
  raw_lock += ".lock";

  auto append = [&] { (void)jiv::announce::append_line_open(bus, line, chats); };
  auto baseline = [&] {
    int lock = ::open(raw_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ::flock(lock, LOCK_EX);
    int fd = ::open(raw.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    ::close(lock);
  };
  // What the bus's own rules add to that and no implementation can drop: the
  // line's serialisation, the size read the rotation check needs and the look at
  // the last byte that keeps a torn line from swallowing the next one.
  auto floor = [&] {
    const std::string text = jiv::json_text::compact_dumps(line, false) + "\n";
    int lock = ::open(raw_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ::flock(lock, LOCK_EX | LOCK_NB);
    int fd = ::open(raw.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    ::fstat(fd, &st);
    char last = '\n';
    if (st.st_size > 0) (void)!::pread(fd, &last, 1, st.st_size - 1);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    ::close(lock);
  };
  // The baseline pays only the system calls every locked append pays; the bus adds
  // its serialisation, the lock file's poll, the rotation check and the torn-line look.
  for (int procs : {1, 16}) {
    const int runs = procs == 1 ? 2000 : 300;
    auto base = concurrent(procs, runs, baseline);
    auto subject = concurrent(procs, runs, append);
    report("bus append, " + std::to_string(procs) + " appender(s), vs raw flock + write", subject, base);
    if (procs == 1) {
      auto floor_run = concurrent(procs, runs, floor);
      report("floor: raw flock + write with the serialisation, size read and last-byte look the bus must make, vs "
             "raw flock + write",
             floor_run, base);
      report("bus append, 1 appender, vs that floor", subject, floor_run);
    }
    fs::remove_all(bus.parent_path());
    fs::remove_all(raw.parent_path());
    fs::create_directories(bus.parent_path());
    fs::create_directories(raw.parent_path());
  }

  // Six generations of 5 MiB: the most the bus keeps with its defaults.
  const fs::path read_bus = work / "read/messages.jsonl";
  fs::create_directories(read_bus.parent_path());
  std::vector<fs::path> files;
  for (int g = 5; g >= 0; --g) {
    fs::path p = read_bus;
    if (g > 0) p += "." + std::to_string(g);
    std::ofstream out(p, std::ios::binary);
    size_t written = 0;
    for (int n = 0; written < 5'242'880; ++n) {
      const std::string l = jiv::json_text::compact_dumps(sample_line(n), false) + "\n";
      out << l;
      written += l.size();
    }
    files.push_back(p);
  }
  auto parse_all = time_calls(
      [&] {
        std::vector<Json> values;
        for (const auto& p : files) {
          auto text = jiv::safe_read::read_regular(p, jiv::safe_read::kStoreDocCap);
          if (!text) continue;
          size_t start = 0;
          while (start < text->size()) {
            size_t nl = text->find('\n', start);
            if (nl == std::string::npos) nl = text->size();
            if (auto v = jiv::json_text::parse(std::string_view(*text).substr(start, nl - start)))
              values.push_back(std::move(*v));
            start = nl + 1;
          }
        }
      },
      5);
  auto segments = time_calls([&] { (void)jiv::announce::read_bus_segments(read_bus); }, 5);
  report("read_bus_segments, six 5 MiB generations, vs read + parse of the same files", segments, parse_all);
  fs::remove_all(work);
  return 0;
}
