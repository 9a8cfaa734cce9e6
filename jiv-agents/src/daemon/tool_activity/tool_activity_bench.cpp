// One tool activity scan pass over 200 Claude sessions, each of whose
// transcripts gained 4 KiB of whole lines since the last pass, beside reading
// those appended bytes once (one open and read of each file's new bytes). The
// pass also writes the 200 rows' totals in one registry commit, which no pass
// can do without: that commit, made plainly, is timed beside it as a floor.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "daemon/tool_activity/tool_activity.h"
#include "registry/state/update.h"
#include "session/lifecycle/session_transcripts.h"

namespace fs = std::filesystem;
using namespace jiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 200;
constexpr std::size_t kAppend = 4096;

int fail(const std::string& why) {
  std::fprintf(stderr, "tool activity bench: %s\n", why.c_str());
  return 1;
}

// 4 KiB of transcript lines: tool uses, tool results, one of them an error.
std::string appended_block() {
  std::string block;
  int i = 0;
  while (block.size() < kAppend) {
    std::string line = i % 2 == 0 ? R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t)" +
                                        std::to_string(i) + R"(","name":"Bash","input":{"command":"ls"}}]},"pad":")"
                                  : R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t)" +
                                        std::to_string(i - 1) + R"(","is_error":)" + (i % 6 == 1 ? "true" : "false") +
                                        R"(,"content":"ok"}]},"pad":")";
    const std::size_t room = std::min<std::size_t>(512, kAppend - block.size());
    const std::size_t pad = room > line.size() + 3 ? room - line.size() - 3 : 0;
    line += std::string(pad, 'x') + "\"}\n";
    block += line;
    ++i;
  }
  return block;
}

double micros_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto root = fs::path(bench::scratch_dir()) / ("tool-activity-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  bench::point_home_at(root.string());
  const fs::path projects = root / "claude-projects";
  ::setenv("JIV_CLAUDE_PROJECTS_DIR", projects.c_str(), 1);
  const auto home = paths::AgentsHome::from_env();

  std::vector<fs::path> transcripts;
  auto w = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    for (int i = 0; i < kSessions; ++i) {
      char sid[64];
      std::snprintf(sid, sizeof sid, "%08x-1111-4222-8333-944445555666", 0x30000000u + static_cast<unsigned>(i));
      state::RegistryEntry e;
      e.name = "agent-" + std::to_string(i);
      e.cwd = "/w";
      e.harness = "claude";
      e.status = state::AgentStatus::Busy;
      e.harness_session_id = sid;
      reg.agents.push_back(e);
      transcripts.push_back(projects / "-w" / (std::string(sid) + ".jsonl"));
    }
  });
  if (!w) return fail(w.error().message());
  fs::create_directories(projects / "-w");
  const std::string block = appended_block();
  for (const auto& t : transcripts) std::ofstream(t, std::ios::binary) << block;

  tool_activity::FoldTable table;
  tool_activity::scan_pass(home, table, Clock::now());
  // The same folding done outside any registry transaction: the pass's own
  // reading, apart from its commit.
  std::vector<tool_activity::ToolFold> loose(transcripts.size());
  for (std::size_t i = 0; i < transcripts.size(); ++i) loose[i].absorb(transcripts[i], "claude");

  constexpr int kRuns = 30;
  std::vector<double> pass_us, read_us, commit_us, fold_us;
  std::vector<char> buf(kAppend);
  for (int run = 0; run < kRuns; ++run) {
    std::vector<std::uint64_t> sizes;
    for (const auto& t : transcripts) {
      sizes.push_back(fs::file_size(t));
      std::ofstream(t, std::ios::binary | std::ios::app) << block;
    }
    // The appended bytes read once: what no scan can skip.
    auto t0 = Clock::now();
    std::size_t got = 0;
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
      int fd = ::open(transcripts[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("open failed");
      ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(sizes[i]));
      ::close(fd);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    read_us.push_back(micros_since(t0));
    if (got != transcripts.size() * kAppend) return fail("short read");

    auto t1 = Clock::now();
    tool_activity::scan_pass(home, table, Clock::now());
    pass_us.push_back(micros_since(t1));

    auto t3 = Clock::now();
    {
      context_run::SessionTranscripts found;
      for (std::size_t i = 0; i < transcripts.size(); ++i) {
        auto path = found.find(transcripts[i].stem().string(), "claude");
        if (path) loose[i].absorb(*path, "claude");
      }
    }
    fold_us.push_back(micros_since(t3));

    // The registry commit of the 200 rows' totals, made with no transcript read.
    auto t2 = Clock::now();
    auto c = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
      for (auto& row : reg.agents) row.tool_calls = row.tool_calls.value_or(0);
    });
    if (!c) return fail(c.error().message());
    commit_us.push_back(micros_since(t2));
  }

  // Every appended tool use counted once, or the figures time a pass that skipped work.
  std::uint64_t uses = 0;
  for (std::size_t at = block.find("\"tool_use\""); at != std::string::npos; at = block.find("\"tool_use\"", at + 1)) ++uses;
  std::uint64_t want = uses * (kRuns + 1);
  const auto& folds = table.folds;
  for (const auto& [sid, f] : folds)
    if (f.calls != want) return fail("session " + sid + " counted " + std::to_string(f.calls) + " of " + std::to_string(want));

  const auto pass = bench::summarize(pass_us), read = bench::summarize(read_us), commit = bench::summarize(commit_us);
  bench::report("tool activity scan pass, 200 sessions with 4 KiB appended each, beside reading the appended bytes once",
                pass, read);
  const auto floor = bench::plus(read, commit);
  bench::report_one("tool activity scan: finding and folding the 200 transcripts alone", bench::summarize(fold_us));
  bench::report_one("tool activity scan: the rows' registry commit alone", commit);
  bench::report("tool activity scan pass, 200 sessions, beside the appended bytes read once plus the rows' registry commit",
                pass, floor);
  std::printf("tool activity scan: %.2fx reading the appended bytes once (goal 3x); %.2fx the read plus the registry commit\n",
              pass.p50 / read.p50, pass.p50 / floor.p50);
  fs::remove_all(root);
  return 0;
}
