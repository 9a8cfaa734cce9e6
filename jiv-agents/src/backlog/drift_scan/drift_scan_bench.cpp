// The merge-drift scan of one reconcile pass over 10,000 open nodes in 20
// repositories (2,000 of them with PR references, none merged) against the
// GitHub stand-in, beside a floor that does only what the scan must: one
// `git rev-parse --git-common-dir` per distinct directory and one listing per
// kind and repository, each a child through the same stand-in.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/drift_scan/merge_drift.h"
#include "backlog/merge_state/merge_state.h"
#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "pr/push/run_labeled.h"

namespace fs = std::filesystem;
namespace ds = jiv::backlog::drift_scan;
using jiv::json_text::Json;

namespace {

// The product of the first two gives the 10,000 nodes, and 20 times 100 gives the 2,000 with
// references. kOpenPrs has to stay below the 100-row page: a full page would make the scan ask for
// a second one, which the floor does not.
constexpr int kRepos = 20;
constexpr int kNodesPerRepo = 500;
constexpr int kRefsPerRepo = 100;
constexpr int kOpenPrs = 5;

// std::exit does not unwind main, so the scratch tree stays on disk after a failure.
void die(const std::string& what) {
  std::fprintf(stderr, "drift_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

// A child that did not start, ran past 120 seconds or exited non-zero ends the bench, since later
// timings would measure a half-built setup.
void run(const std::string& script, const fs::path& cwd) {
  jiv::bounded_cmd::Command cmd("/bin/sh", {"-c", script});
  cmd.cwd = cwd;
  auto out = jiv::bounded_cmd::output_with_timeout(std::move(cmd), 120);
  if (!out || out->timed_out || !out->success()) die(script + ": " + (out ? out->err : std::string("did not run")));
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main() {
  std::string where = jiv::bench::scratch_dir() + "/drift-scan-bench-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so `where` names the real directory only
  // after this call.
  if (!::mkdtemp(where.data())) die("mkdtemp " + where);
  const fs::path scratch = where;
  const fs::path fake = scratch / "fake";
  fs::create_directories(fake);
  const std::string seed = jiv::testing::fake_bin("fake-github").string();
  setenv("JIV_FAKE_DIR", fake.c_str(), 1);
  setenv("PATH", (jiv::testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  setenv("GIT_SSH_COMMAND", jiv::testing::fake_bin("github-ssh").c_str(), 1);
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(k, "bench", 1);
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(k, "bench@example.invalid", 1);

  std::vector<Json> nodes;
  std::vector<fs::path> dirs;
  std::vector<std::string> slugs;
  for (int r = 0; r < kRepos; ++r) {
    const std::string slug = fmt::format("bench/repo{}", r);
    const fs::path co = scratch / fmt::format("co{}", r);
    // Every pull request is opened from the one pushed branch w. The && chain stops at the first
    // failing step.
    run(fmt::format("'{0}' repo {1} >/dev/null && '{0}' clone {1} {2} >/dev/null && cd {2} && git checkout -q -b w "
                    "&& echo x > f && git add f && git commit -qm w && git push -q origin w && for i in $(seq {3}); "
                    "do '{0}' pr open {1} --head w >/dev/null; done",
                    seed, slug, q(co), kOpenPrs),
        scratch);
    dirs.push_back(co);
    slugs.push_back(slug);
    for (int n = 0; n < kNodesPerRepo; ++n) {
      Json node = {{"id", fmt::format("bn-{}-{}", r, n)}, {"title", "bench"}, {"cwd", co.string()}};
      if (n < kRefsPerRepo) {
        // Numbers cycle through the open pull requests: n = 0 gives 1, n = 4 gives 5, n = 5 gives
        // 1 again. The other 400 nodes of a repository carry only a directory.
        int pr = 1 + n % kOpenPrs;
        node["pr_number"] = pr;
        node["pr_url"] = fmt::format("https://github.com/{}/pull/{}", slug, pr);
      }
      nodes.push_back(std::move(node));
    }
  }

  auto scan = [&] {
    // A new cache per call makes every timed run pay for its listings again.
    ds::ListingCache cache;
    auto records = ds::scan_merge_drift(nodes, std::nullopt, &cache, ds::query_seam);
    if (!records.empty()) die(fmt::format("{} drift records where none merged", records.size()));
  };
  auto floor = [&] {
    // Three children per repository, one git and two gh, make 60 for the whole floor.
    for (int r = 0; r < kRepos; ++r) {
      jiv::bounded_cmd::Command git("git", {"rev-parse", "--git-common-dir"});
      git.cwd = dirs[static_cast<std::size_t>(r)];
      if (!jiv::bounded_cmd::output_with_timeout(std::move(git), 10)) die("git");
      for (const char* state : {"open", "closed"}) {
        auto out = jiv::pr_push::run_labeled(
            "backlog-evidence", "gh",
            {"api", "--allow-escape-sequences",
             "repos/" + slugs[static_cast<std::size_t>(r)] + "/pulls?state=" + state + "&per_page=100&page=1"},
            dirs[static_cast<std::size_t>(r)], std::chrono::seconds(30));
        if (!out || !out->success) die("listing");
      }
    }
  };
  // The report reads stats[0] as the scan and stats[1] as the floor, so the order in this list
  // matters.
  auto stats = jiv::bench::time_calls_in_turn({scan, floor}, 5);
  jiv::bench::report(fmt::format("merge-drift scan, {} nodes in {} repositories vs its floor (goal <= 1.3x)",
                                 nodes.size(), kRepos),
                     stats[0], stats[1]);
  // With an error code, a failed removal does not throw after the result is printed.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
