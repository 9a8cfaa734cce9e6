// A whole-graph `backlog reconcile --dry-run` pass, the pass every session
// start runs, over 10,000 nodes (200 open with PR references in 20
// repositories, none merged) against the GitHub stand-in, beside a floor that
// does what the pass must: two graph reads (the start and the fresh read after
// the close decision), one `git rev-parse --git-common-dir` per distinct
// directory, one listing per kind and repository plus the revert leg's merged
// listing, each a child through the same stand-in, and one dry-run claim reap
// over the same claim stores.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backlog/drift_scan/listing.h"
#include "backlog/reconcile/reconcile.h"
#include "base/testkit/bench_util.h"
#include "base/testkit/test_env.h"
#include "claims/verbs/reap.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/bench_graph.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace fs = std::filesystem;
using jiv::json_text::Json;

namespace {

constexpr int kRepos = 20;
constexpr int kNodes = 10000;
constexpr int kRefsPerRepo = 10;
constexpr int kOpenPrs = 5;

void die(const std::string& what) {
  std::fprintf(stderr, "reconcile_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

void sh(const std::string& script, const fs::path& cwd) {
  jiv::bounded_cmd::Command cmd("/bin/sh", {"-c", script});
  cmd.cwd = cwd;
  auto out = jiv::bounded_cmd::output_with_timeout(std::move(cmd), 120);
  if (!out || out->timed_out || !out->success()) die(script + ": " + (out ? out->err : std::string("did not run")));
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main() {
  const fs::path root = jiv::graph_bench::state_root(fmt::format("reconcile-pass-bench-{}", getpid()), true);
  const fs::path fake = root / "fake";
  fs::create_directories(fake);
  fs::create_directories(root / "home");
  fs::create_directories(root / "spaces");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("JIV_SPACES_DIR", (root / "spaces").c_str(), 1);
  setenv("JIV_FAKE_DIR", fake.c_str(), 1);
  setenv("JIV_BIN", jiv::testing::fake_bin("jiv").c_str(), 1);
  setenv("PATH", (jiv::testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
  setenv("GIT_SSH_COMMAND", jiv::testing::fake_bin("github-ssh").c_str(), 1);
  unsetenv("JIV_TRACKER_BACKEND");
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(k, "bench", 1);
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(k, "bench@example.invalid", 1);
  const std::string seed = jiv::testing::fake_bin("fake-github").string();

  std::vector<fs::path> dirs;
  std::vector<std::string> slugs;
  for (int r = 0; r < kRepos; ++r) {
    const std::string slug = fmt::format("bench/repo{}", r);
    const fs::path co = root / fmt::format("co{}", r);
    sh(fmt::format("'{0}' repo {1} >/dev/null && '{0}' clone {1} {2} >/dev/null && cd {2} && git checkout -q -b w "
                   "&& echo x > f && git add f && git commit -qm w && git push -q origin w && for i in $(seq {3}); "
                   "do '{0}' pr open {1} --head w >/dev/null; done",
                   seed, slug, q(co), kOpenPrs),
       root);
    dirs.push_back(co);
    slugs.push_back(slug);
  }
  // Most of the graph is finished work; 200 open nodes carry PR references.
  auto rows = jiv::graph_bench::rows(kNodes, {});
  for (int i = 0; i < kNodes; ++i) {
    Json& row = rows[static_cast<std::size_t>(i)];
    const int r = i % kRepos;
    if (i / kRepos < kRefsPerRepo) {
      const int pr = 1 + (i / kRepos) % kOpenPrs;
      row["status"] = "open";
      row["cwd"] = dirs[static_cast<std::size_t>(r)].string();
      row["pr_number"] = pr;
      row["pr_url"] = fmt::format("https://github.com/{}/pull/{}", slugs[static_cast<std::size_t>(r)], pr);
    } else {
      row["status"] = "done";
      row["completed_at"] = "2025-06-01T00:00:00Z";
    }
  }
  const fs::path graph = jiv::backlog::settings::graph_path();
  if (auto failed = jiv::graph_bench::write(graph, rows)) die(*failed);
  if (::chdir(dirs[0].c_str()) != 0) die("chdir");

  // The pass prints its preview; it goes nowhere while it is timed.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = ::dup(1);
  auto pass = [&] {
    std::fflush(stdout);
    ::dup2(devnull, 1);
    const int code = jiv::backlog::reconcile::run({"--dry-run"});
    std::fflush(stdout);
    ::dup2(saved, 1);
    if (code != 0) die(fmt::format("the pass exited {}", code));
  };
  auto floor = [&] {
    for (int i = 0; i < 2; ++i)
      if (!jiv::graph_store::read_rows(graph)) die("read_rows");
    for (int r = 0; r < kRepos; ++r) {
      jiv::bounded_cmd::Command git("git", {"rev-parse", "--git-common-dir"});
      git.cwd = dirs[static_cast<std::size_t>(r)];
      if (!jiv::bounded_cmd::output_with_timeout(std::move(git), 10)) die("git");
      for (const char* state : {"open", "closed"}) {
        jiv::bounded_cmd::Command gh(
            "gh", {"api", "--allow-escape-sequences",
                   "repos/" + slugs[static_cast<std::size_t>(r)] + "/pulls?state=" + state + "&per_page=100&page=1"});
        gh.cwd = dirs[static_cast<std::size_t>(r)];
        auto out = jiv::bounded_cmd::output_with_timeout(std::move(gh), 30);
        if (!out || !out->success()) die("listing");
      }
    }
    if (!jiv::backlog::drift_scan::list_merged_pr_branches(".", 30)) die("merged listing");
    (void)jiv::claim_verbs::reap_roots({}, false, std::nullopt, 20);
  };
  pass();
  auto stats = jiv::bench::time_calls_in_turn({pass, floor}, jiv::bench::rounds(5));
  jiv::bench::report(fmt::format("reconcile --dry-run, {} nodes ({} open with PR references in {} repositories) vs "
                                 "its floor (goal <= 1.5x)",
                                 kNodes, kRepos * kRefsPerRepo, kRepos),
                     stats[0], stats[1]);
  if (::chdir("/") != 0) die("chdir /");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
