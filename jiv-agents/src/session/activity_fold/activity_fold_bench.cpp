// The activity fold after a long pause: one fold with no cache over 200 Claude
// transcripts of 20 MiB each and no byte budget, beside the work any fold of
// them must do, measured in the same run: reading the same files once line by
// line and testing each line with the fold's three patterns. Then a second fold
// with nothing appended, beside the first (only the heads are sampled).
//
// The 200 transcripts are hard links to ten distinct files, so the run costs
// 200 MiB of scratch disk rather than 4 GiB; every path is still listed, read
// and folded as a transcript of its own, by the fold and the floor alike.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/regex/regex_engine.h"
#include "base/testkit/bench_util.h"
#include "os/safe_read/safe_read.h"
#include "session/activity_fold/activity_fold.h"

namespace fs = std::filesystem;
using namespace jiv;

namespace {

constexpr int kTranscripts = 200;
constexpr int kDistinct = 10;
// The short form only shows the program runs to its end, so its files are small.
const std::size_t kFileBytes = bench::short_run() ? 256 * safe_read::kKiB : 20 * safe_read::kMiB;

std::string stamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// A transcript of the usual mix: assistant text, Bash calls that run builds and
// tests, their long results, and now and then the operator typing, over the
// last two days.
std::string transcript(int which, std::chrono::system_clock::time_point now) {
  const std::string filler(700, 'x');
  const std::string sid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a" + std::to_string(10 + which);
  std::string text;
  text.reserve(kFileBytes + 4096);
  for (int i = 0; text.size() < kFileBytes; ++i) {
    const std::string ts = stamp(now - std::chrono::seconds(172800 - (i * 7) % 172800));
    const std::string head = R"("timestamp":")" + ts + R"(","sessionId":")" + sid + R"(","cwd":"/w/app")";
    switch (i % 8) {
      case 0:
        text += R"({"type":"assistant",)" + head +
                R"(,"message":{"role":"assistant","content":[{"type":"tool_use","id":"t)" + std::to_string(i) +
                R"(","name":"Bash","input":{"command":"cd /w/app && cargo test -p core )" + std::to_string(i) +
                R"( && jiv doctor test | tail -5"}}]}})";
        break;
      case 1:
        text += R"({"type":"user",)" + head +
                R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
                std::to_string(i - 1) + R"(","content":"test result: ok. 120 passed; 0 failed )" + filler + R"("}]}})";
        break;
      case 4:
        text += R"({"type":"user",)" + head + R"(,"message":{"role":"user","content":")" +
                (i % 64 == 4 ? "the daemon is slow again after the rebuild, look at it" : "please carry on with the plan") +
                R"("}})";
        break;
      default:
        text += R"({"type":"assistant",)" + head +
                R"(,"message":{"role":"assistant","content":[{"type":"text","text":"Reading the module next. )" +
                filler + R"("}]}})";
    }
    text += '\n';
  }
  return text;
}

bool write_file(const fs::path& p, const std::string& text) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main() {
  const fs::path dir = fs::path(bench::scratch_dir()) / ("activity-fold-bench-" + std::to_string(::getpid()));
  const fs::path project = dir / "projects" / "-w-app";
  fs::create_directories(project);
  fs::create_directories(dir / "codex");
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> files;
  for (int i = 0; i < kTranscripts; ++i) {
    const fs::path p = project / ("0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i) + ".jsonl");
    std::error_code ec;
    if (i < kDistinct ? !write_file(p, transcript(i, now)) : (fs::create_hard_link(files[i % kDistinct], p, ec), bool(ec))) {
      std::fputs("could not seed the transcripts\n", stderr);
      fs::remove_all(dir);
      return 1;
    }
    files.push_back(p);
  }
  const activity_fold::Roots roots{dir / "projects", dir / "bus" / "messages.jsonl", dir / "codex"};
  const fs::path cache = dir / "activity.json";

  const auto hour_re = *regex::Regex::compile(R"("timestamp":"(\d{4}-\d\d-\d\dT\d\d))");
  const auto run_re =
      *regex::Regex::compile(R"(\b(cargo (?:test|nextest|build|clippy|check)|pytest|jiv test|jiv doctor test)\b)");
  const auto slow_re = *regex::Regex::compile(
      R"(\b(slow|slowed|slowing|crushing|laggy|lagging|hanging|frozen|freezing|sluggish)\b)", regex::flag::caseless);

  std::uint64_t folded = 0, hits = 0;
  auto runs = bench::time_calls_in_turn(
      {[&] {
         fs::remove(cache);
         auto r = activity_fold::fold(cache, roots, now, 30, std::nullopt);
         folded = r ? r->receipt.bytes_read : 0;
       },
       [&] {
         hits = 0;
         for (const auto& p : files) {
           auto text = safe_read::read_regular(p, 64 * safe_read::kMiB);
           if (!text) continue;
           const std::string_view all(*text);
           for (std::size_t at = 0, nl; at < all.size(); at = nl + 1) {
             nl = all.find('\n', at);
             if (nl == std::string_view::npos) nl = all.size();
             const std::string_view line = all.substr(at, nl - at);
             if (auto m = hour_re.find(line); m && *m) ++hits;
             if (auto m = run_re.search(line); m && *m) ++hits;
             if (auto m = slow_re.search(line); m && *m) ++hits;
           }
         }
       }},
      3);
  if (folded != kTranscripts * fs::file_size(files[0])) std::fprintf(stderr, "folded %llu bytes\n", (unsigned long long)folded);
  bench::report("activity fold of 200 x 20 MiB, no cache, vs reading them and testing each line with its patterns (goal <= 1.5x)",
                runs[0], runs[1]);

  // The last fold above left its cache; folds after it find nothing appended.
  std::uint64_t again = 1;
  auto rerun = bench::time_calls_in_turn(
      {[&] {
         auto r = activity_fold::fold(cache, roots, now, 30, std::nullopt);
         again = r ? r->receipt.bytes_read : 1;
       }},
      3);
  if (again != 0) std::fprintf(stderr, "a fold with nothing appended read %llu bytes\n", (unsigned long long)again);
  bench::report("activity fold again with nothing appended, vs the fold with no cache (goal <= 0.05x)", rerun[0], runs[0]);
  fs::remove_all(dir);
  return 0;
}
