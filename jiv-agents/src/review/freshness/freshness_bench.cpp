// Review freshness of 20 reviewed commits against a head whose PR changes 2,000
// files, beside a shell script that runs the same git commands the decision
// needs (each reviewed commit's lookup, raw identity, both patches and changed
// paths; the head's lookup and identity once), so the figure is the resolver's
// own cost over git's.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testkit/bench_util.h"
#include "loopcheck/reads/bounded_run.h"
#include "review/freshness/freshness.h"

namespace fs = std::filesystem;
namespace rf = jiv::review_freshness;

namespace {

constexpr int kFiles = 2000;
// Round i edits src/f<i>.c, so this must not exceed kFiles.
constexpr int kReviewed = 20;

void die(const std::string& what) {
  std::fprintf(stderr, "freshness_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string run(const std::string& script, const fs::path& cwd) {
  auto out = jiv::loopcheck::bounded_run::bounded_read("/bin/sh", {"-c", script}, cwd, "bench", std::chrono::minutes(10));
  // A zero wait status means a normal exit with code 0. The message quotes only the first 200
  // characters, as the scripts built below grow long.
  if (!out || out->status != 0) die(script.substr(0, 200) + ": " + (out ? out->err : out.error().render()));
  return out->out;
}

}  // namespace

int main() {
  std::string where = jiv::bench::scratch_dir() + "/freshness-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so where holds the real directory name afterwards.
  if (!::mkdtemp(where.data())) die("mkdtemp " + where);
  const fs::path scratch = where;
  const fs::path work = scratch / "work";
  // A fixed identity and no system configuration let the commits work on a machine where git is
  // not set up.
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(k, "bench", 1);
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(k, "bench@example.invalid", 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // The history is base on main, then on pr one commit adding 2,000 files, 20 rounds that each
  // append a line to one file, and the head commit. Doubled braces are literal ones for fmt.
  run(fmt::format("git init -q --bare -b main origin.git && git init -q -b main work && cd work && "
                  "git remote add origin ../origin.git && mkdir src && echo base > src/base.c && git add -A && "
                  "git commit -qm base && git push -q origin main && git checkout -q -b pr && "
                  "for i in $(seq {0}); do printf 'int f%s(void) {{ return %s; }}\\n' $i $i > src/f$i.c; done && "
                  "git add -A && git commit -qm files && "
                  "for i in $(seq {1}); do echo \"// round $i\" >> src/f$i.c && git commit -qam r$i; done && "
                  "echo '// head' >> src/f1.c && git commit -qam head",
                  kFiles, kReviewed),
      scratch);
  std::vector<std::string> reviewed;
  {
    // HEAD~1 leaves out the head commit, so the 20 rounds come back, oldest first.
    const std::string log = run(fmt::format("git rev-list --reverse -n {} HEAD~1", kReviewed), work);
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t nl = log.find('\n', at);
      reviewed.push_back(log.substr(at, nl - at));
      at = nl == std::string::npos ? log.size() : nl + 1;
    }
  }
  const std::string head = run("git rev-parse HEAD", work).substr(0, 40);
  if (reviewed.size() != static_cast<std::size_t>(kReviewed)) die("reviewed commits");

  std::string script = fmt::format("git cat-file -e {0}^{{commit}} && git diff --raw --no-abbrev --no-renames "
                                   "origin/main...{0} > /dev/null && ",
                                   head);
  // Each command is chained with "&&", so one failure fails the whole script and run stops the
  // benchmark; the closing "true" completes the last link.
  for (const auto& r : reviewed)
    script += fmt::format(
        "git cat-file -e {0}^{{commit}} && git diff --raw --no-abbrev --no-renames origin/main...{0} > /dev/null && "
        "git diff --no-color --no-ext-diff --no-renames origin/main...{0} > /dev/null && "
        "git diff --no-color --no-ext-diff --no-renames origin/main...{1} > /dev/null && "
        "git diff --name-only --no-renames {0} {1} > /dev/null && ",
        r, head);
  script += "true";

  auto resolve = [&] {
    // A new resolver per call starts with empty caches, so every round pays for its git runs. The
    // first round's commit lacks 19 later round lines and the head line, an interdiff of 20, well
    // under the cap of 100.
    rf::FreshnessResolver resolver("git", work.string(), "main", head, 100);
    for (const auto& r : reviewed)
      if (resolver.freshness(r).is_stale()) die("a reviewed commit was stale");
  };
  auto floor = [&] { run(script, work); };
  // The order fixes the results: stats[0] is the resolver and stats[1] the plain git script.
  auto stats = jiv::bench::time_calls_in_turn({resolve, floor}, jiv::bench::rounds(5));
  jiv::bench::report(fmt::format("freshness of {} reviewed commits, {} changed files vs git alone (goal <= 1.3x)",
                                 kReviewed, kFiles),
                     stats[0], stats[1]);
  std::error_code ec;
  // The error_code form does not throw on a file system error, so failed cleanup cannot spoil a
  // finished run.
  fs::remove_all(scratch, ec);
  return 0;
}
