#pragma once
// A scratch repository for the ship-row settling tests: origin/main's
// first-parent history names pull requests 42 (2025-02-01T10:00:00Z) and 57
// (2025-02-02T10:00:00Z), and `git` runs on PATH through a wrapper that logs
// every call.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::phase_close_testing {

/// The repository at tree()/repo with its bare origin beside it; PATH holds the
/// logging `git` for the fixture's life.
struct ShipRepo {
  std::filesystem::path dir = jiv::testing::tree() / "repo";
  std::filesystem::path calls = jiv::testing::tree() / "bin" / "git.calls";
  std::optional<jiv::testing::EnvScope> env;

  ShipRepo() {
    const auto bin = jiv::testing::tree() / "bin";
    jiv::testing::write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\nexec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    const std::string script =
        "set -e; git init -q --bare \"$1/origin.git\"; git init -q -b main \"$1/repo\"; cd \"$1/repo\";"
        "git remote add origin \"$1/origin.git\";"
        "GIT_COMMITTER_DATE=2025-02-01T10:00:00Z git commit -q --allow-empty -m 'Merge pull request #42 branch';"
        "GIT_COMMITTER_DATE=2025-02-02T11:00:00+01:00 git commit -q --allow-empty -m 'subject (#57)';"
        "git push -q origin main";
    jiv::testing::RunOptions o;
    o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
             {"GIT_COMMITTER_EMAIL", "t@example.invalid"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto r = jiv::testing::run({"/bin/sh", "-c", script, "sh", jiv::testing::tree().string()}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    env.emplace(std::map<std::string, std::optional<std::string>>{{"PATH", bin.string() + ":/usr/bin:/bin"}});
  }
  /// How many `git log` runs the wrapper saw.
  std::size_t log_runs() const {
    std::size_t n = 0;
    std::istringstream in(jiv::testing::read_file(calls));
    for (std::string line; std::getline(in, line);) n += line.starts_with("log ");
    return n;
  }
};

}  // namespace jiv::phase_close_testing
