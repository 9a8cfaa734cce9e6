#pragma once
// Real git repositories for the note writers' tests: made, committed to and
// read back with the git on the search path, signing and hooks left out.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::finalize::testing {

/// 2026-01-05T09:30:00Z, the instant the writers' tests fix the clock at.
inline const auto kNoteDay = std::chrono::system_clock::time_point(std::chrono::seconds(1767605400));

/// git in `dir`; the test fails when it does not exit 0. Its standard output.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{
      "/usr/bin/env",        "git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@e", "-c",
      "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = jiv::testing::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

/// A new repository at `dir` with `commits` commits, each adding a file.
inline void make_repo(const std::filesystem::path& dir, int commits) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  for (int i = 1; i <= commits; ++i) {
    jiv::testing::write_file(dir / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i) + "\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "change " + std::to_string(i)});
  }
}

/// The document's lines, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& doc) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = doc.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(doc.substr(from, nl - from));
  if (from < doc.size()) out.push_back(doc.substr(from));
  return out;
}

}  // namespace jiv::finalize::testing
