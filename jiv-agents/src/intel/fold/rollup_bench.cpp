// The intel fold over 2,000 Claude transcripts of 1 MiB each that the rollup
// cache already holds, in two cases: nothing appended since the last run, and
// 16 KiB appended to each. Each case is set beside its floor, measured in the
// same run: what any run of the cache must do. That is listing the
// transcripts, reading each one's metadata and hashing its first 4096 bytes,
// in the second case reading the appended bytes and parsing each new line as
// JSON once, reading and parsing the cache file, writing it whole to a
// temporary file and renaming it, and taking and releasing one lock.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "intel/fold/driver.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "session/activity_fold/activity_fold.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

// The short form only shows the program runs to its end, so it is small.
const int kTranscripts = bench::short_run() ? 20 : 2000;
const std::size_t kFileBytes = bench::short_run() ? 64 * safe_read::kKiB : safe_read::kMiB;
constexpr std::size_t kAppendBytes = 16 * 1024;

// Whole lines of the usual mix, about `bytes` of them: assistant text, Bash
// calls and their results, and now and then the operator typing.
std::string lines(std::size_t bytes, const std::string& tag, std::uint64_t t0) {
  const std::string filler(600, 'x');
  std::string text;
  text.reserve(bytes + 2048);
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string ts = time_text::rfc3339_like_from_secs(t0 + static_cast<std::uint64_t>(i));
    const std::string head = R"("timestamp":")" + ts + R"(","sessionId":"s-)" + tag + R"(","cwd":"/w/app")";
    const std::string id = tag + "-" + std::to_string(i);
    switch (i % 8) {
      case 0:
        text += R"({"type":"assistant",)" + head + R"(,"message":{"id":"m)" + id +
                R"(","role":"assistant","content":[{"type":"tool_use","id":"t)" + id +
                R"(","name":"Bash","input":{"command":"cargo test -p core"}}],"usage":{"input_tokens":12,"output_tokens":40}}})";
        break;
      case 1:
        text += R"({"type":"user",)" + head + R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
                tag + "-" + std::to_string(i - 1) + R"(","content":"test result: ok. 120 passed )" + filler + R"("}]}})";
        break;
      case 4:
        text += R"({"type":"user",)" + head + R"(,"message":{"role":"user","content":"please carry on with the plan"}})";
        break;
      default:
        text += R"({"type":"assistant",)" + head + R"(,"message":{"id":"m)" + id +
                R"(","role":"assistant","content":[{"type":"text","text":"Reading the module next. )" + filler +
                R"("}],"usage":{"input_tokens":3,"output_tokens":9}}})";
    }
    text += '\n';
  }
  return text;
}

bool write_or_append(const fs::path& p, const std::string& text, bool append) {
  FILE* f = std::fopen(p.c_str(), append ? "ab" : "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// What the Parts require of a run, done as directly as it can be.
struct Floor {
  fs::path projects, cache, floor_doc, lock;

  void run(const std::map<fs::path, std::uint64_t>* appended_from, std::uint64_t& sink) const {
    auto held = file_lock::lock_exclusive(lock, std::chrono::seconds(10));
    std::vector<fs::path> listed;
    std::error_code ec;
    for (fs::directory_iterator d(projects, ec), end; !ec && d != end; d.increment(ec))
      for (fs::directory_iterator f(d->path(), ec); !ec && f != end; f.increment(ec)) listed.push_back(f->path());
    auto doc = safe_read::read_regular(cache, safe_read::kStateDocCap);
    if (doc) sink += json_text::parse(*doc) ? 1 : 0;
    std::string buf;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      std::error_code mec;
      const auto size = fs::file_size(listed[i], mec);
      (void)fs::last_write_time(listed[i], mec);
      if (auto h = activity_fold::head_sample(listed[i], 4096)) sink += h->size();
      if (!appended_from) continue;
      const int fd = ::open(listed[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const auto known = appended_from->find(listed[i]);
      const std::uint64_t from = known == appended_from->end() ? size : known->second;
      buf.resize(size > from ? size - from : 0);
      const ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from));
      ::close(fd);
      std::string_view rest(buf.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        sink += json_text::parse(rest.substr(0, nl)) ? 1 : 0;
        rest.remove_prefix(nl + 1);
      }
    }
    if (doc) {
      const fs::path tmp = fs::path(floor_doc.string() + ".tmp");
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const bool ok = atomic_file::write_all(fd, *doc) == 0;
        ::close(fd);
        if (ok) fs::rename(tmp, floor_doc, ec);
      }
    }
    if (held) held->release();
  }
};

}  // namespace

int main() {
  const fs::path dir = fs::path(bench::scratch_dir()) / ("rollup-bench-" + std::to_string(::getpid()));
  const fs::path project = dir / "projects" / "-w-app";
  const fs::path home = dir / "home";
  fs::create_directories(project);
  fs::create_directories(dir / "codex");
  bench::point_home_at(home.string());
  ::setenv("JIV_CLAUDE_PROJECTS_DIR", (dir / "projects").c_str(), 1);
  ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
  for (const char* v : {"JIV_HARNESS_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID", "JIV_AGENT_SESSION"})
    ::unsetenv(v);

  const std::uint64_t t0 = static_cast<std::uint64_t>(std::time(nullptr)) - 86'400;
  const std::string body = lines(kFileBytes, "base", t0);
  std::vector<fs::path> files;
  for (int i = 0; i < kTranscripts; ++i) {
    const fs::path p = project / ("0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i) + ".jsonl");
    if (!write_or_append(p, body, false)) {
      std::fputs("could not seed the transcripts\n", stderr);
      fs::remove_all(dir);
      return 1;
    }
    files.push_back(p);
  }

  intel::FoldRun run;
  run.days = 0;
  run.harnesses = {"claude"};
  run.state_dir = home / ".jiv";
  run.events_journal = home / ".jiv" / "agents" / "events.jsonl";
  std::size_t rows = 0;
  auto fold = [&] {
    auto r = intel::fold_all(run);
    rows = r ? r->sessions.size() : 0;
  };
  fold();  // the cache now holds every transcript
  if (rows != static_cast<std::size_t>(kTranscripts)) {
    std::fprintf(stderr, "the first fold gave %zu rows\n", rows);
    fs::remove_all(dir);
    return 1;
  }
  const Floor floor{dir / "projects", home / ".jiv" / "agents" / "intel" / "rollups.json", dir / "floor.json",
                    dir / "floor.lock"};
  std::uint64_t sink = 0;

  auto idle = bench::time_calls_in_turn({fold, [&] { floor.run(nullptr, sink); }}, 5);
  bench::report("intel fold of " + std::to_string(kTranscripts) +
                    " cached transcripts, nothing appended, vs listing, heads, cache read and write, one lock (goal <= 1.5x)",
                idle[0], idle[1]);

  std::vector<double> subject, base;
  for (int round = 0; round < bench::rounds(5); ++round) {
    std::map<fs::path, std::uint64_t> from;
    const std::string chunk = lines(kAppendBytes, "r" + std::to_string(round), t0 + 3600 + 60 * round);
    for (const auto& p : files) {
      from[p] = fs::file_size(p);
      write_or_append(p, chunk, true);
    }
    auto s = bench::time_calls(fold, 1);
    auto b = bench::time_calls([&] { floor.run(&from, sink); }, 1);
    subject.push_back(s.p50);
    base.push_back(b.p50);
  }
  bench::report("intel fold of " + std::to_string(kTranscripts) +
                    " cached transcripts, 16 KiB appended to each, vs the same plus reading and parsing the new lines (goal <= 2x)",
                bench::summarize(subject), bench::summarize(base));
  if (sink == 0) std::fputs("the floor did nothing\n", stderr);
  fs::remove_all(dir);
  return 0;
}
